// Hashes for tables that outside data fills (texts, integers, doubles, instants of a payload or of
// training data): SipHash under a 128-bit key drawn once per process, so that no set of values
// chosen in advance lands in one slot of every process's tables, as they would under a fixed
// mix (which anyone can invert) or the identity hash of std::hash<int64_t>.
//
// SipHash-1-3 for the tables: one compression round per 8 bytes and three to finish, enough
// against flooding with a secret key (the interpreter hashes its texts so). SipHash-2-4 is kept
// for its published test vectors, which check the shared rounds.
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

// The process's key, drawn from std::random_device on first use and kept for the process's life
// (a forked child keeps its parent's, as it keeps its tables).
const HashKey& ProcessHashKey();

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

// SipHash-1-3 of one or two 64-bit words (as of their 8 or 16 bytes), without going through
// memory.
inline std::uint64_t SipHashWord(const HashKey& key, std::uint64_t word) {
  siphash_detail::State s(key);
  s.Compress<1>(word);
  s.Compress<1>(std::uint64_t{8} << 56);
  return s.Finish<3>();
}
inline std::uint64_t SipHashWords(const HashKey& key, std::uint64_t a, std::uint64_t b) {
  siphash_detail::State s(key);
  s.Compress<1>(a);
  s.Compress<1>(b);
  s.Compress<1>(std::uint64_t{16} << 56);
  return s.Finish<3>();
}

// Under the process's key.
inline std::uint64_t KeyedHash(std::string_view text) {
  return SipHash<1, 3>(ProcessHashKey(), text);
}
inline std::uint64_t KeyedHash(std::uint64_t word) { return SipHashWord(ProcessHashKey(), word); }
inline std::uint64_t KeyedHash(std::uint64_t a, std::uint64_t b) {
  return SipHashWords(ProcessHashKey(), a, b);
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
