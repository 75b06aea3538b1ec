#include "vk/native/keyed_hash.h"

#include <random>

namespace vk::native {

namespace {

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

}  // namespace

const HashKey& ProcessHashKey() {
  static const HashKey key = DrawKey();
  return key;
}

}  // namespace vk::native
