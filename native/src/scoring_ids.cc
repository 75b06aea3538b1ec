/*
 * Reduces ids of mixed types to comparable keys and answers whether an id belongs to a given set.
 * IdSet stores distinct keys in a linear-probing table, with a bit filter filled from the same
 * hashes. MarkIntegerMembers does the same job for plain int64 ids without building keys. The
 * remaining functions mark NaN values and turn byte flags into row positions.
 */
#include "vk/native/scoring_ids.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace vk::native {

namespace {

// 2^63 is exact as a double while the int64 maximum, 2^63 - 1, is not, so Real tests for strictly
// below this value.
constexpr double kTwoPow63 = 9223372036854775808.0;

// A power of two lets a mask replace the modulo: 5 ids get 16 slots, and 0 ids get 8. The free
// slots also guarantee that a probe ends.
std::size_t CapacityFor(std::size_t n) {
  // At most half full, so that probes stay short.
  return std::bit_ceil(std::max<std::size_t>(2 * n, 8));
}

}  // namespace

IdKey IdKey::Text(std::string_view text, std::uint64_t hash) {
  IdKey key;
  key.kind = Kind::kText;
  key.text = text;
  key.text_hash = hash;
  return key;
}

IdKey IdKey::Integer(std::int64_t value) {
  IdKey key;
  key.kind = Kind::kInteger;
  key.integer = value;
  return key;
}

// Whole numbers within int64 become integer keys, so 3.0 equals Integer(3) while 3.5 stays real.
// Infinities and 2^63 stay real as well.
IdKey IdKey::Real(double value) {
  IdKey key;
  if (std::isnan(value)) {
    key.kind = Kind::kNaN;
  } else if (std::trunc(value) == value && value >= -kTwoPow63 && value < kTwoPow63) {
    key.kind = Kind::kInteger;
    key.integer = static_cast<std::int64_t>(value);
  } else {
    key.kind = Kind::kReal;
    key.real = value;
  }
  return key;
}

IdKey IdKey::None() { return IdKey{}; }

// Unlike for doubles, two NaN keys are equal, so NaN can be a member of a set.
bool operator==(const IdKey& a, const IdKey& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case IdKey::Kind::kText:
      return a.text == b.text;
    case IdKey::Kind::kInteger:
      return a.integer == b.integer;
    case IdKey::Kind::kReal:
      return a.real == b.real;
    case IdKey::Kind::kNaN:
    case IdKey::Kind::kNone:
      return true;
  }
  return false;
}

// A slot holds the 1-based position of its key in keys_, with 0 for empty. Ten keys give 32 slots
// and a filter of 512 bits, or 8 words.
IdSet::IdSet(std::span<const IdKey> keys) {
  const std::size_t capacity = CapacityFor(keys.size());
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
  // 8 to 16 bits per id: about one lookup in ten of a missing id goes on to the slots, and the
  // filter of ten thousand ids stays in the fastest cache.
  const std::size_t filter_bits = std::max<std::size_t>(4 * capacity, 512);
  filter_.assign(filter_bits / 64, 0);
  filter_mask_ = filter_bits - 1;
  for (const IdKey& key : keys) {
    const std::uint64_t h = HashIdKey(key);
    // Takes the hash from bit 40 up, while the slot index uses the low bits, so that the two do
    // not repeat each other.
    const std::uint64_t bit = (h >> 40) & filter_mask_;
    filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    std::uint64_t i = h & mask_;
    bool present = false;
    for (; slots_[i].key != 0; i = (i + 1) & mask_) {
      // Comparing hashes first spares most full key comparisons.
      if (slots_[i].hash == h && keys_[slots_[i].key - 1] == key) {
        present = true;
        break;
      }
    }
    if (present) continue;
    keys_.push_back(key);
    slots_[i] = Slot{h, static_cast<std::uint32_t>(keys_.size())};
  }
}

bool IdSet::InSlots(const IdKey& key, std::uint64_t h) const {
  for (std::uint64_t i = h & mask_; slots_[i].key != 0; i = (i + 1) & mask_) {
    if (slots_[i].hash == h && keys_[slots_[i].key - 1] == key) return true;
  }
  return false;
}

// Uses a bitmap when the members lie close together, and a hash table otherwise. out needs room
// for one flag per id.
void MarkIntegerMembers(std::span<const std::int64_t> ids, std::span<const std::int64_t> members,
                        std::span<bool> out) {
  if (members.empty()) {
    std::fill(out.begin(), out.end(), false);
    return;
  }
  const auto [low, high] = std::minmax_element(members.begin(), members.end());
  // Width of the members' band, in unsigned arithmetic so that no difference overflows.
  const std::uint64_t width = static_cast<std::uint64_t>(*high) - static_cast<std::uint64_t>(*low);
  // For 100 ids the limit is max(800, 65536) = 65536, so a small batch still gets a bitmap of at
  // most 8 KiB.
  if (width < std::max<std::uint64_t>(8 * static_cast<std::uint64_t>(ids.size()), 1u << 16)) {
    std::vector<std::uint64_t> bits(width / 64 + 1, 0);
    const auto base = static_cast<std::uint64_t>(*low);
    for (std::int64_t m : members) {
      const std::uint64_t offset = static_cast<std::uint64_t>(m) - base;
      bits[offset / 64] |= std::uint64_t{1} << (offset % 64);
    }
    for (std::size_t r = 0; r < ids.size(); ++r) {
      // An id below base wraps round to a huge offset, so the one test against width covers both
      // ends: base 10 and id 9 give 2^64 - 1.
      const std::uint64_t offset = static_cast<std::uint64_t>(ids[r]) - base;
      out[r] = offset <= width && ((bits[offset / 64] >> (offset % 64)) & 1) != 0;
    }
    return;
  }
  const std::size_t capacity = CapacityFor(members.size());
  const std::uint64_t mask = capacity - 1;
  struct Entry {
    std::int64_t value = 0;
    bool used = false;
  };
  std::vector<Entry> table(capacity);
  for (std::int64_t m : members) {
    std::uint64_t i = KeyedHash(static_cast<std::uint64_t>(m)) & mask;
    while (table[i].used && table[i].value != m) i = (i + 1) & mask;
    // A repeated member stops at its own slot and rewrites the same entry.
    table[i] = Entry{m, true};
  }
  for (std::size_t r = 0; r < ids.size(); ++r) {
    const std::int64_t id = ids[r];
    bool found = false;
    for (std::uint64_t i = KeyedHash(static_cast<std::uint64_t>(id)) & mask; table[i].used;
         i = (i + 1) & mask) {
      if (table[i].value == id) {
        found = true;
        break;
      }
    }
    out[r] = found;
  }
}

// ORs into the flags, so rows already marked as null stay marked.
void FlagNaN(std::span<const double> values, std::span<std::uint8_t> null) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    null[i] |= static_cast<std::uint8_t>(std::isnan(values[i]));
  }
}

std::vector<std::int64_t> KeptPositions(std::span<const std::uint8_t> null) {
  std::vector<std::int64_t> out;
  out.reserve(null.size());
  for (std::size_t i = 0; i < null.size(); ++i) {
    if (null[i] == 0) out.push_back(static_cast<std::int64_t>(i));
  }
  return out;
}

// An empty rows means that the flags cover the rows directly, so the index is the position;
// otherwise rows[i] translates it and must exist for each flagged i.
std::vector<std::int64_t> FlaggedPositions(std::span<const std::int64_t> rows,
                                           std::span<const std::uint8_t> flags) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i] == 0) continue;
    out.push_back(rows.empty() ? static_cast<std::int64_t>(i) : rows[i]);
  }
  return out;
}

}  // namespace vk::native
