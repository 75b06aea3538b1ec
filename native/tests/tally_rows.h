// Reading tallies in tests: a category-bucket tally whichever kind it is, a pair tally's sides.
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

// A side's rows, first and last chunks per value that occurred, by ascending id.
inline std::vector<int64_t> RowsOf(const PairTally::Side& side) {
  std::vector<int64_t> out;
  for (const PairTally::Entry& entry : side.entries) out.push_back(entry.rows);
  return out;
}

inline std::vector<ChunkRank> FirstOf(const PairTally::Side& side) {
  std::vector<ChunkRank> out;
  for (const PairTally::Entry& entry : side.entries) out.push_back(entry.first);
  return out;
}

inline std::vector<ChunkRank> LastOf(const PairTally::Side& side) {
  std::vector<ChunkRank> out;
  for (const PairTally::Entry& entry : side.entries) out.push_back(entry.last);
  return out;
}

}  // namespace vk::native
