/*
 * Draws a random hash key from the system's random device and stretches such a key into three
 * double-width constants with SipHash.
 */
#include "vk/native/keyed_hash.h"

#include <cstring>
#include <random>
#include <string_view>

namespace vk::native::keyed_hash_detail {

HashKey DrawKey() {
  std::random_device device;
  auto word = [&device] {
    return (static_cast<std::uint64_t>(device()) << 32) ^ static_cast<std::uint64_t>(device());
  };
  HashKey key;
  key.k0 = word();
  key.k1 = word();
  return key;
}

WordHashKey DeriveWordKey(const HashKey& key) {
  // Six words from the key, each the SipHash-2-4 of its own number.
  auto word = [&key](std::uint64_t i) {
    char bytes[sizeof i];
    std::memcpy(bytes, &i, sizeof i);
    return SipHash<2, 4>(key, std::string_view(bytes, sizeof bytes));
  };
  // Joins two neighbouring words, the even one on top: wide(1) is word(2) above word(3), so a0, a1
  // and b share no input number.
  auto wide = [&word](std::uint64_t i) { return (Uint128{word(2 * i)} << 64) | word(2 * i + 1); };
  WordHashKey out;
  out.a0 = wide(0);
  out.a1 = wide(1);
  out.b = wide(2);
  return out;
}

}  // namespace vk::native::keyed_hash_detail
