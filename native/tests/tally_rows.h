// Reading a category-bucket tally in tests, whichever kind it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vk/native/partition_counts.h"

namespace vk::native {

// The row of category `id` as `bounds` cells, empty when the tally holds no row for it.
inline std::vector<int64_t> RowOf(const CategoryBucketTally& tally, int32_t id) {
  if (!tally.Holds(id)) return {};
  std::vector<int64_t> row(static_cast<std::size_t>(tally.bounds()), 0);
  tally.ForEachCell(id,
                    [&row](int64_t b, int64_t rows) { row[static_cast<std::size_t>(b)] = rows; });
  return row;
}

}  // namespace vk::native
