// Payload rows and scoring ids for the check of a constraint: the rows that hold no null in the
// constraint's columns, and which result-frame rows carry the scoring id of a violating record.
//
// Ids compare as pandas compares the objects of two id columns when it tests membership: texts by
// their characters; integers, booleans and floats by numeric value (1 == 1.0 == True); NaN equals
// NaN; None equals only None; values of different groups are never equal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "vk/native/keyed_hash.h"

namespace vk::native {

// One scoring id. Texts point into storage the caller keeps alive while the key is used, and come
// with a hash of their characters that the caller computes with one function for all texts (the
// interpreter caches one in every text object).
struct IdKey {
  enum class Kind : std::uint8_t { kText, kInteger, kReal, kNaN, kNone };

  Kind kind = Kind::kNone;
  std::int64_t integer = 0;  // kInteger
  double real = 0.0;         // kReal: never NaN, never an integer that int64 holds
  std::string_view text;     // kText
  std::uint64_t text_hash = 0;

  static IdKey Text(std::string_view text, std::uint64_t hash);
  static IdKey Integer(std::int64_t value);
  // A float: NaN, an integral value within int64 (which then equals that integer, -0.0 included)
  // or any other real number.
  static IdKey Real(double value);
  static IdKey None();

  friend bool operator==(const IdKey& a, const IdKey& b);
};

// A well-spread 64-bit mix of a word.
inline std::uint64_t MixWord(std::uint64_t w) {
  w = (w ^ (w >> 31)) * 0x9E3779B97F4A7C15ull;
  w = (w ^ (w >> 29)) * 0xBF58476D1CE4E5B9ull;
  return w ^ (w >> 32);
}

// Ids come from the payload, so numbers are hashed under the process's key; a text's hash is
// the caller's, which is keyed likewise (the interpreter's), and only needs spreading here.
inline std::uint64_t HashIdKey(const IdKey& key) {
  const auto tag = static_cast<std::uint64_t>(key.kind);
  switch (key.kind) {
    case IdKey::Kind::kText:
      return MixWord(key.text_hash ^ tag);
    case IdKey::Kind::kInteger:
      return KeyedHash(static_cast<std::uint64_t>(key.integer), tag);
    case IdKey::Kind::kReal: {
      std::uint64_t bits = 0;
      std::memcpy(&bits, &key.real, sizeof bits);
      return KeyedHash(bits, tag);
    }
    case IdKey::Kind::kNaN:
    case IdKey::Kind::kNone:
      return MixWord(tag);
  }
  return 0;
}

// A fixed set of ids with open addressing; built once per check from the violating records' ids.
class IdSet {
 public:
  explicit IdSet(std::span<const IdKey> keys);

  // Inline: a column of ids makes one call per row, nearly all of them for missing ids.
  bool Contains(const IdKey& key) const {
    const std::uint64_t h = HashIdKey(key);
    return MayHold(h) && InSlots(key, h);
  }

  // False when no text of the set has the hash `text_hash`: settles most missing texts from
  // their hash alone, without their characters.
  bool MayHoldText(std::uint64_t text_hash) const {
    // HashIdKey of a text key, without making one: the lookup runs on every id of a result.
    return MayHold(MixWord(text_hash ^ static_cast<std::uint64_t>(IdKey::Kind::kText)));
  }
  std::size_t size() const { return keys_.size(); }

 private:
  bool MayHold(std::uint64_t h) const {
    const std::uint64_t bit = (h >> 40) & filter_mask_;
    return ((filter_[bit / 64] >> (bit % 64)) & 1) != 0;
  }
  bool InSlots(const IdKey& key, std::uint64_t h) const;

  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t key = 0;  // key index + 1; 0 marks an empty slot
  };

  std::vector<IdKey> keys_;  // distinct keys
  std::vector<Slot> slots_;  // most lookups miss: the hash beside the index settles them
  std::uint64_t mask_ = 0;
  // One bit per hash bucket, small enough to stay in the fastest cache: a clear bit settles a
  // missing id without reaching into the slots.
  std::vector<std::uint64_t> filter_;
  std::uint64_t filter_mask_ = 0;
};

// out[i] = ids[i] is one of `members`, for integer ids on both sides. `out` has ids.size() items.
// Members within a narrow band of values (the usual numbered ids) are looked up in a bitmap.
void MarkIntegerMembers(std::span<const std::int64_t> ids, std::span<const std::int64_t> members,
                        std::span<bool> out);

// null[i] |= values[i] is NaN. `null` has values.size() items.
void FlagNaN(std::span<const double> values, std::span<std::uint8_t> null);

// Positions of the rows without a null flag, in ascending order.
std::vector<std::int64_t> KeptPositions(std::span<const std::uint8_t> null);

// The payload positions of the checked rows that are flagged: rows[i] for each flagged i, or i
// itself when `rows` is empty (every payload row was checked). `flags` has one item per checked
// row, as many as `rows` holds when it holds any (the caller checks: more would read past it).
std::vector<std::int64_t> FlaggedPositions(std::span<const std::int64_t> rows,
                                           std::span<const std::uint8_t> flags);

}  // namespace vk::native
