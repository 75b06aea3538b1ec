#include "vk/native/bound_checks.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <vector>

#include "vk/native/keyed_hash.h"

namespace vk::native {

namespace {

constexpr double kTwoPow63 = 9223372036854775808.0;

// Exact three-way comparison of an integer with a finite or infinite double:
// -1, 0 or 1 (the double must not be NaN).
int CompareExact(std::int64_t value, double real) {
  if (real >= kTwoPow63) return -1;
  if (real < -kTwoPow63) return 1;
  const double floor_real = std::floor(real);
  // floor_real lies in [-2^63, 2^63), so the conversion is exact.
  const auto whole = static_cast<std::int64_t>(floor_real);
  if (value < whole) return -1;
  if (value > whole) return 1;
  return real > floor_real ? -1 : 0;
}

// Sign of value - integer for a double value, exactly (value not NaN).
int CompareExact(double value, std::int64_t integer) { return -CompareExact(integer, value); }

double Normalised(double v) { return v == 0.0 ? 0.0 : v; }

std::uint64_t Bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// 64-bit word -> the first code given for it, in an open-addressed table at most half full: the
// few categories of a constraint fit a few cache lines, and a lookup is one probe or two.
class CodeIndex {
 public:
  explicit CodeIndex(std::size_t keys) {
    std::size_t capacity = 16;
    while (capacity < 2 * keys) capacity <<= 1;
    words_.resize(capacity);
    codes_.assign(capacity, -1);
    mask_ = capacity - 1;
  }
  void Insert(std::uint64_t word, std::int32_t code) {
    std::size_t i = Spread(word) & mask_;
    for (; codes_[i] >= 0; i = (i + 1) & mask_) {
      if (words_[i] == word) return;
    }
    words_[i] = word;
    codes_[i] = code;
  }
  std::int32_t Find(std::uint64_t word) const {
    for (std::size_t i = Spread(word) & mask_; codes_[i] >= 0; i = (i + 1) & mask_) {
      if (words_[i] == word) return codes_[i];
    }
    return -1;
  }

 private:
  // Keyed per process: the words are a payload's and the training data's numbers. The key is
  // copied in, so that a column's loop reads it from the table.
  std::uint64_t Spread(std::uint64_t w) const { return KeyedHash(key_, w); }
  WordHashKey key_ = ProcessWordHashKey();
  std::vector<std::uint64_t> words_;
  std::vector<std::int32_t> codes_;  // -1 marks an empty slot
  std::size_t mask_ = 0;
};

template <typename T>
std::vector<std::uint8_t> OutsideKeyBandsImpl(std::span<const std::int32_t> codes,
                                              std::span<const T> values,
                                              std::span<const KeyBands> keys, std::int32_t groups) {
  std::vector<std::vector<const KeyBands *>> by_group(static_cast<std::size_t>(groups));
  for (const KeyBands &key : keys) {
    if (key.group >= 0 && key.group < groups) {
      by_group[static_cast<std::size_t>(key.group)].push_back(&key);
    }
  }
  std::vector<std::uint8_t> out(values.size(), 0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::int32_t code = codes[i];
    if (code < 0 || code >= groups) continue;
    const T v = values[i];
    for (const KeyBands *key : by_group[static_cast<std::size_t>(code)]) {
      bool inside = false;
      for (const Band &band : key->bands) {
        if (!IsLess(v, band.lower) && !IsGreater(v, band.upper)) {
          inside = true;
          break;
        }
      }
      if (!inside) {
        out[i] = 1;
        break;
      }
    }
  }
  return out;
}

}  // namespace

bool IsLess(std::int64_t value, const Bound &bound) {
  switch (bound.kind) {
    case BoundKind::kExactReal:
      return !std::isnan(bound.real) && CompareExact(value, bound.real) < 0;
    case BoundKind::kNumpyReal:
      return static_cast<double>(value) < bound.real;
    case BoundKind::kExactInteger:
    case BoundKind::kNumpyInteger:
      return value < bound.integer;
  }
  return false;
}

bool IsGreater(std::int64_t value, const Bound &bound) {
  switch (bound.kind) {
    case BoundKind::kExactReal:
      return !std::isnan(bound.real) && CompareExact(value, bound.real) > 0;
    case BoundKind::kNumpyReal:
      return static_cast<double>(value) > bound.real;
    case BoundKind::kExactInteger:
    case BoundKind::kNumpyInteger:
      return value > bound.integer;
  }
  return false;
}

bool IsLess(double value, const Bound &bound) {
  switch (bound.kind) {
    case BoundKind::kExactReal:
    case BoundKind::kNumpyReal:
      return value < bound.real;
    case BoundKind::kExactInteger:
      return !std::isnan(value) && CompareExact(value, bound.integer) < 0;
    case BoundKind::kNumpyInteger:
      return value < static_cast<double>(bound.integer);
  }
  return false;
}

bool IsGreater(double value, const Bound &bound) {
  switch (bound.kind) {
    case BoundKind::kExactReal:
    case BoundKind::kNumpyReal:
      return value > bound.real;
    case BoundKind::kExactInteger:
      return !std::isnan(value) && CompareExact(value, bound.integer) > 0;
    case BoundKind::kNumpyInteger:
      return value > static_cast<double>(bound.integer);
  }
  return false;
}

std::vector<std::int32_t> LookupCodes(std::span<const std::int64_t> values,
                                      std::span<const std::int64_t> keys,
                                      std::span<const std::int32_t> codes) {
  assert(codes.empty() || codes.size() == keys.size());
  std::vector<std::int32_t> out(values.size());
  if (!keys.empty()) {
    // Keys within a narrow band (the usual numbered categories) take a table by offset: no hash.
    const auto [low, high] = std::minmax_element(keys.begin(), keys.end());
    // In unsigned arithmetic, so that no difference overflows.
    const std::uint64_t width =
        static_cast<std::uint64_t>(*high) - static_cast<std::uint64_t>(*low);
    if (width < std::max<std::uint64_t>(4 * static_cast<std::uint64_t>(keys.size()), 1u << 12)) {
      const auto base = static_cast<std::uint64_t>(*low);
      std::vector<std::int32_t> table(width + 1, -1);
      for (std::size_t k = 0; k < keys.size(); ++k) {
        std::int32_t &slot = table[static_cast<std::uint64_t>(keys[k]) - base];
        if (slot < 0) slot = codes.empty() ? static_cast<std::int32_t>(k) : codes[k];
      }
      for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint64_t offset = static_cast<std::uint64_t>(values[i]) - base;
        out[i] = offset <= width ? table[offset] : -1;
      }
      return out;
    }
  }
  CodeIndex index(keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) {
    index.Insert(static_cast<std::uint64_t>(keys[k]),
                 codes.empty() ? static_cast<std::int32_t>(k) : codes[k]);
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    out[i] = index.Find(static_cast<std::uint64_t>(values[i]));
  }
  return out;
}

std::vector<std::int32_t> LookupCodes(std::span<const double> values, std::span<const double> keys,
                                      std::span<const std::int32_t> codes) {
  assert(codes.empty() || codes.size() == keys.size());
  std::vector<std::int32_t> out(values.size());
  // Whole keys within a narrow band take a table by offset, as integers do; no NaN is keyed.
  constexpr double kExact = 4503599627370496.0;  // 2^52: whole doubles below it subtract exactly
  double low = HUGE_VAL;
  double high = -HUGE_VAL;
  bool whole = true;
  for (double k : keys) {
    if (std::isnan(k)) continue;
    whole = whole && std::fabs(k) < kExact && std::floor(k) == k;
    low = std::min(low, k);
    high = std::max(high, k);
  }
  if (low > high) {  // no key but NaN: no value has one
    std::fill(out.begin(), out.end(), -1);
    return out;
  }
  if (whole && high - low < std::max<double>(4.0 * keys.size(), 4096.0)) {
    const auto width = static_cast<std::size_t>(high - low);
    std::vector<std::int32_t> table(width + 1, -1);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (std::isnan(keys[k])) continue;
      std::int32_t &slot = table[static_cast<std::size_t>(keys[k] - low)];
      if (slot < 0) slot = codes.empty() ? static_cast<std::int32_t>(k) : codes[k];
    }
    // Without branches on the values: a column of whole numbers and a few others (unseen
    // categories, NaN) would mispredict on every one of those. Adding 2^52 to an offset in
    // [0, 2^52) leaves its nearest whole number in the low bits; any other offset (negative, past
    // the band, NaN) leaves a difference of bits past the band's width.
    const std::uint64_t exact_bits = std::bit_cast<std::uint64_t>(kExact);
    const std::uint64_t top = width;
    const double base = low;
    const double *in = values.data();
    const std::int32_t *slots = table.data();
    std::int32_t *codes_out = out.data();
    const std::size_t n = values.size();
    for (std::size_t i = 0; i < n; ++i) {
      const double value = in[i];
      const double shifted = (value - base) + kExact;
      const std::uint64_t offset = std::bit_cast<std::uint64_t>(shifted) - exact_bits;
      const bool in_band = offset <= top;
      const std::uint64_t at = in_band ? offset : 0;
      // The key at that offset, when it is the value (-0.0 equals 0.0); all ones otherwise.
      const bool hit = in_band & (base + (shifted - kExact) == value);
      codes_out[i] = slots[at] | -static_cast<std::int32_t>(!hit);
    }
    return out;
  }
  // Zero is keyed under both its signs, and no NaN is keyed: a value's bits are looked up as
  // they are.
  CodeIndex index(2 * keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (std::isnan(keys[k])) continue;
    const std::int32_t code = codes.empty() ? static_cast<std::int32_t>(k) : codes[k];
    index.Insert(Bits(Normalised(keys[k])), code);
    if (keys[k] == 0.0) index.Insert(Bits(-0.0), code);
  }
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = index.Find(Bits(values[i]));
  return out;
}

std::vector<std::uint8_t> OutsideKeyBands(std::span<const std::int32_t> codes,
                                          std::span<const std::int64_t> values,
                                          std::span<const KeyBands> keys, std::int32_t groups) {
  return OutsideKeyBandsImpl(codes, values, keys, groups);
}

std::vector<std::uint8_t> OutsideKeyBands(std::span<const std::int32_t> codes,
                                          std::span<const double> values,
                                          std::span<const KeyBands> keys, std::int32_t groups) {
  return OutsideKeyBandsImpl(codes, values, keys, groups);
}

}  // namespace vk::native
