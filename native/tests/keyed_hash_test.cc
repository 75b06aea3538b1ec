#include "vk/native/keyed_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "vk/native/category_set.h"

namespace vk::native {
namespace {

// The key 00 01 .. 0f of the published test vectors.
constexpr HashKey kVectorKey{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};

std::string Bytes(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(i));
  return out;
}

TEST(KeyedHashTest, PublishedSipHash24Vectors) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP();
  EXPECT_EQ((SipHash<2, 4>(kVectorKey, Bytes(0))), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ((SipHash<2, 4>(kVectorKey, Bytes(1))), 0x74f839c593dc67fdull);
  EXPECT_EQ((SipHash<2, 4>(kVectorKey, Bytes(7))), 0xab0200f58b01d137ull);
  EXPECT_EQ((SipHash<2, 4>(kVectorKey, Bytes(8))), 0x93f5f5799a932462ull);
  EXPECT_EQ((SipHash<2, 4>(kVectorKey, Bytes(15))), 0xa129ca6149be45e5ull);
  EXPECT_EQ((SipHash<2, 4>(kVectorKey, Bytes(63))), 0x958a324ceb064572ull);
}

TEST(KeyedHashTest, SameKeySameHashOtherKeyOtherHash) {
  const HashKey other{kVectorKey.k0 ^ 1, kVectorKey.k1};
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string text = Bytes(n);
    EXPECT_EQ((SipHash<1, 3>(kVectorKey, text)), (SipHash<1, 3>(kVectorKey, std::string(text))));
    EXPECT_NE((SipHash<1, 3>(kVectorKey, text)), (SipHash<1, 3>(other, text))) << n;
  }
  EXPECT_EQ(KeyedHash(std::string_view("label")), KeyedHash(std::string_view("label")));

  const WordHashKey words{Uint128{0x9e3779b97f4a7c15ull} << 64 | 5, 7, 11};
  const WordHashKey other_words{words.a0 ^ (Uint128{1} << 100), words.a1, words.b};
  EXPECT_EQ(KeyedHash(words, 42), KeyedHash(words, 42));
  EXPECT_NE(KeyedHash(words, 42), KeyedHash(other_words, 42));
  EXPECT_NE(KeyedHash(words, 1, 2), KeyedHash(words, 2, 1));
  EXPECT_EQ(KeyedHash(std::uint64_t{7}), KeyedWordHash{}(std::int64_t{7}));
  EXPECT_EQ(KeyedHash(~std::uint64_t{0}), KeyedWordHash{}(std::int64_t{-1}));
}

// Every byte counts, the last ones too: texts of one length that differ in one byte, and texts
// that differ only by trailing zero bytes, hash apart.
TEST(KeyedHashTest, EveryByteCounts) {
  std::set<std::uint64_t> seen;
  std::size_t texts = 0;
  for (std::size_t n = 1; n <= 24; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      std::string text(n, 'a');
      text[at] = 'b';
      seen.insert(KeyedHash(text));
      ++texts;
    }
    seen.insert(KeyedHash(std::string(n, '\0')));
    ++texts;
  }
  EXPECT_EQ(seen.size(), texts);
}

// The fixed hash the text tables used before: the last word of a 16-byte text went in unmixed,
// so that texts sharing one hash were made by choosing the first word and solving for the last.
std::uint64_t FixedMix(std::uint64_t h) {
  h = (h ^ (h >> 32)) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

std::vector<std::string> FixedHashCollisions(std::size_t count) {
  std::vector<std::string> out;
  const std::uint64_t start = 16 * 0x9E3779B97F4A7C15ull;
  for (std::uint64_t i = 0; out.size() < count; ++i) {
    char first[9];
    std::snprintf(first, sizeof first, "%08llx", static_cast<unsigned long long>(i));
    std::uint64_t w0;
    std::memcpy(&w0, first, 8);
    const std::uint64_t w1 = FixedMix(start ^ w0);  // leaves 0 before the final mixes
    bool ascii = true;
    for (int b = 0; b < 64; b += 8) ascii = ascii && ((w1 >> b) & 0xff) - 1 < 0x7f;
    if (!ascii) continue;
    std::string text(first, 8);
    text.append(reinterpret_cast<const char*>(&w1), 8);
    out.push_back(text);
  }
  return out;
}

// Values that shared one slot under the old hashes (integers spaced by a power of two under the
// identity hash, texts built as above) spread over the slots of a table now.
TEST(KeyedHashTest, FormerCollisionsSpread) {
  constexpr std::uint64_t kSlots = 1024;
  std::set<std::uint64_t> slots;
  // Under many keys: arithmetic progressions are where multiplicative hashes crowd.
  for (std::uint64_t seed = 0; seed < 64; ++seed) {
    const WordHashKey key = keyed_hash_detail::DeriveWordKey(HashKey{seed, ~seed});
    for (const std::uint64_t step : {std::uint64_t{1}, std::uint64_t{1} << 20, std::uint64_t{16411},
                                     kSlots, std::uint64_t{1} << 40}) {
      slots.clear();
      for (std::uint64_t i = 0; i < 4096; ++i)
        slots.insert(KeyedHash(key, i * step) & (kSlots - 1));
      // Random keys fill about 98 % of the slots; a lattice, half of them or fewer.
      EXPECT_GT(slots.size(), kSlots * 85 / 100) << seed << " " << step;
    }
  }

  const std::vector<std::string> texts = FixedHashCollisions(4096);
  slots.clear();
  TextCodes codes;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    slots.insert(text_hashing::Hash(texts[i]) & (kSlots - 1));
    EXPECT_TRUE(codes.Insert(texts[i], static_cast<std::int32_t>(i)));
  }
  EXPECT_GT(slots.size(), kSlots * 9 / 10);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(codes.Find(texts[i]), i);
}

TEST(KeyedHashTest, StandardContainers) {
  std::unordered_map<std::int64_t, int, KeyedWordHash> map;
  for (std::int64_t i = -1000; i < 1000; ++i) map.emplace(i << 32, static_cast<int>(i));
  for (std::int64_t i = -1000; i < 1000; ++i) EXPECT_EQ(map.at(i << 32), i);
}

}  // namespace
}  // namespace vk::native
