// Hashes for tables that outside data fills (texts, integers, doubles, instants of a payload or of
// training data), keyed once per process, so that no set of values chosen in advance lands in one
// slot of every process's tables, as they would under a fixed mix (which anyone can invert) or the
// identity hash of std::hash<int64_t>.
//
// Texts: SipHash-1-3 (one compression round per 8 bytes and three to finish, as the interpreter
// hashes its texts). SipHash-2-4 is kept for its published test vectors, which check the shared
// rounds. Words (integers, bit patterns of doubles): multiply-add-shift over 128 bits, the top
// half of a * x + b (mod 2^128) with a and b drawn per process, which is 2-independent (any two
// distinct words get independent uniform 64-bit hashes, whatever words were chosen), then a fixed
// fold of its bits, so that the low bits a table reads collide about as random keys would. Two
// multiplies, where SipHash would cost five rounds on every row of a numeric column.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace vk::native {

struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

namespace keyed_hash_detail {
HashKey DrawKey();
}  // namespace keyed_hash_detail

// The process's key, drawn from std::random_device on first use and kept for the process's life
// (a forked child keeps its parent's, as it keeps its tables). Inline, as the hashes that read it
// are: a table's loop pays one test of the guard, not a call.
inline const HashKey& ProcessHashKey() {
  static const HashKey key = keyed_hash_detail::DrawKey();
  return key;
}

namespace siphash_detail {

inline std::uint64_t Load64(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}
inline std::uint64_t Load32(const char* p) {
  std::uint32_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

struct State {
  std::uint64_t v0, v1, v2, v3;

  explicit State(const HashKey& key)
      : v0(key.k0 ^ 0x736f6d6570736575ull),
        v1(key.k1 ^ 0x646f72616e646f6dull),
        v2(key.k0 ^ 0x6c7967656e657261ull),
        v3(key.k1 ^ 0x7465646279746573ull) {}

  void Round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  template <int kRounds>
  void Compress(std::uint64_t m) {
    v3 ^= m;
    for (int r = 0; r < kRounds; ++r) Round();
    v0 ^= m;
  }

  template <int kRounds>
  std::uint64_t Finish() {
    v2 ^= 0xff;
    for (int r = 0; r < kRounds; ++r) Round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace siphash_detail

// SipHash-c-d of `data` under `key`. Words are read in the machine's byte order: the published
// vectors hold on little-endian machines, and a table needs only one order within a process.
template <int kCompress, int kFinish>
inline std::uint64_t SipHash(const HashKey& key, std::string_view data) {
  using siphash_detail::Load32;
  using siphash_detail::Load64;
  siphash_detail::State s(key);
  const std::size_t n = data.size();
  const char* p = data.data();
  const char* const end = p + (n & ~std::size_t{7});
  for (; p != end; p += 8) s.Compress<kCompress>(Load64(p));
  // The last 0 to 7 bytes with fixed-size loads only, overlapping where they must.
  const std::size_t rest = n & 7;
  std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
  if (rest >= 4) {
    last |= Load32(p) | (Load32(p + rest - 4) << (8 * (rest - 4)));
  } else if (rest > 0) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) |
            static_cast<std::uint64_t>(static_cast<unsigned char>(p[rest / 2]))
                << (8 * (rest / 2)) |
            static_cast<std::uint64_t>(static_cast<unsigned char>(p[rest - 1])) << (8 * (rest - 1));
  }
  s.Compress<kCompress>(last);
  return s.Finish<kFinish>();
}

// SipHash-1-3 of `text` under the process's key.
inline std::uint64_t KeyedHash(std::string_view text) {
  return SipHash<1, 3>(ProcessHashKey(), text);
}

__extension__ using Uint128 = unsigned __int128;

// Multipliers and offset of the word hashes, derived from the process's key.
struct WordHashKey {
  Uint128 a0 = 1;
  Uint128 a1 = 1;
  Uint128 b = 0;
};
namespace keyed_hash_detail {
WordHashKey DeriveWordKey(const HashKey& key);
}  // namespace keyed_hash_detail
inline const WordHashKey& ProcessWordHashKey() {
  static const WordHashKey key = keyed_hash_detail::DeriveWordKey(ProcessHashKey());
  return key;
}

// A fixed bijection of 64-bit words (two shifted copies xored in): keeps the word hashes
// 2-independent and folds middle bits into the low ones a table reads, which under some keys an
// arithmetic progression of words would crowd into a lattice of few values. Shifts only: a
// numeric column hashes every row.
inline std::uint64_t Scramble(std::uint64_t h) { return h ^ (h >> 21) ^ (h >> 43); }
inline std::uint64_t KeyedHash(const WordHashKey& key, std::uint64_t x) {
  return Scramble(static_cast<std::uint64_t>((key.a0 * x + key.b) >> 64));
}
inline std::uint64_t KeyedHash(const WordHashKey& key, std::uint64_t x, std::uint64_t y) {
  return Scramble(static_cast<std::uint64_t>((key.a0 * x + key.a1 * y + key.b) >> 64));
}
inline std::uint64_t KeyedHash(std::uint64_t x) { return KeyedHash(ProcessWordHashKey(), x); }
inline std::uint64_t KeyedHash(std::uint64_t x, std::uint64_t y) {
  return KeyedHash(ProcessWordHashKey(), x, y);
}

// Hasher of integers (or bit patterns of doubles) for the standard unordered containers.
struct KeyedWordHash {
  template <typename T>
  requires std::is_integral_v<T> std::size_t operator()(T value) const noexcept {
    return static_cast<std::size_t>(
        KeyedHash(static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(value))));
  }
};

}  // namespace vk::native
