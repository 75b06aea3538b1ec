// Membership of values in a fixed set of category texts, for testing whole payload columns
// against the categories a constraint learned.
//
// Values and keys are compared by their Python text form (str()): an integer 1 matches the key
// "1" and the key 1, a float 1.0 does not (its text is "1.0"). The set is built once from the
// keys' texts; each test is one hash lookup, so a column of n values costs O(n) whatever the
// number of keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vk/native/keyed_hash.h"

namespace vk::native {

// Python's repr()/str() of a float: the shortest text that reads back to the same double, in
// positional notation when the decimal exponent lies in [-4, 16) and in scientific notation
// ("1e+16", "1.5e-05") otherwise; integral values keep ".0"; "nan", "inf", "-inf".
std::string PyFloatText(double value);

// Python's str() of an integer.
std::string PyIntText(std::int64_t value);
std::string PyUintText(std::uint64_t value);

// Set of 64-bit words (integers or bit patterns of doubles) with open addressing.
class WordSet {
 public:
  WordSet() = default;
  void Insert(std::uint64_t word);
  bool Contains(std::uint64_t word) const {
    if (words_.empty()) return false;
    for (std::uint64_t i = Spread(word) & mask_; slots_[i] != 0; i = (i + 1) & mask_) {
      if (words_[slots_[i] - 1] == word) return true;
    }
    return false;
  }

 private:
  static std::uint64_t Spread(std::uint64_t w) { return KeyedHash(w); }
  void Rehash(std::size_t capacity);

  std::vector<std::uint64_t> words_;
  std::vector<std::uint32_t> slots_;  // word index + 1; 0 marks an empty slot
  std::uint64_t mask_ = 0;
};

namespace text_hashing {

using siphash_detail::Load32;
using siphash_detail::Load64;

// Keyed per process: the texts come from training data and payloads.
inline std::uint64_t Hash(std::string_view text) { return KeyedHash(text); }

// Equality of short texts without a library call.
inline bool SameText(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  if (n < 8) {
    return Load32(a.data()) == Load32(b.data()) &&
           Load32(a.data() + n - 4) == Load32(b.data() + n - 4);
  }
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    if (Load64(a.data() + i) != Load64(b.data() + i)) return false;
  }
  return Load64(a.data() + n - 8) == Load64(b.data() + n - 8);
}

}  // namespace text_hashing

class CategorySet {
 public:
  CategorySet() = default;
  explicit CategorySet(std::span<const std::string> keys);

  // Number of distinct key texts.
  std::size_t size() const { return keys_.size(); }
  bool Contains(std::string_view text) const {
    const std::uint64_t h = text_hashing::Hash(text);
    for (std::uint64_t i = h & mask_; slots_[i] != 0; i = (i + 1) & mask_) {
      const std::size_t index = slots_[i] - 1;
      if (hashes_[index] == h && text_hashing::SameText(keys_[index], text)) return true;
    }
    return false;
  }

  // out[i] is true when the text form of values[i] is no key (an outlier). `out` must be as
  // long as `values`.
  void OutlierMask(std::span<const std::string_view> values, std::span<bool> out) const;
  void OutlierMask(std::span<const std::int64_t> values, std::span<bool> out) const;
  void OutlierMask(std::span<const std::uint64_t> values, std::span<bool> out) const;
  void OutlierMask(std::span<const double> values, std::span<bool> out) const;
  // Booleans read as "True" and "False".
  void OutlierMask(std::span<const bool> values, std::span<bool> out) const;

 private:
  // Open addressing over a power-of-two table kept at most half full: the keys of a constraint
  // are few, so the table stays in cache and a probe is one multiply-mix and a compare or two.
  std::vector<std::string> keys_;
  // The keys that are the text of some int64, uint64 or double value, by value: a number's text
  // equals a key exactly when the number is among these, so numeric columns skip formatting.
  WordSet int64_keys_;
  WordSet uint64_keys_;
  WordSet float_keys_;
  bool nan_key_ = false;
  std::vector<std::uint64_t> hashes_;
  // key index + 1; 0 marks an empty slot. Never empty, so a lookup needs no size test.
  std::vector<std::uint32_t> slots_ = std::vector<std::uint32_t>(8, 0);
  std::uint64_t mask_ = 7;
};

// Texts mapped to codes, each text keeping the first code it was given: what a column's payload
// texts are looked up in, once per distinct text object, so that a lookup is one hash of the
// text's bytes and a compare or two, with no allocation.
class TextCodes {
 public:
  // Gives `text` the code `code` unless it has one; false when it had.
  bool Insert(std::string_view text, std::int32_t code);
  // The code of `text`, or -1.
  std::int32_t Find(std::string_view text) const {
    const std::uint64_t h = text_hashing::Hash(text);
    for (std::uint64_t i = h & mask_; slots_[i] != 0; i = (i + 1) & mask_) {
      const Entry& entry = entries_[slots_[i] - 1];
      if (entry.hash == h && text_hashing::SameText(entry.text, text)) return entry.code;
    }
    return -1;
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::string text;
    std::uint64_t hash;
    std::int32_t code;
  };
  void Rehash(std::size_t capacity);

  std::vector<Entry> entries_;
  // entry index + 1; 0 marks an empty slot. Never empty, and at most half full.
  std::vector<std::uint32_t> slots_ = std::vector<std::uint32_t>(8, 0);
  std::uint64_t mask_ = 7;
};

}  // namespace vk::native
