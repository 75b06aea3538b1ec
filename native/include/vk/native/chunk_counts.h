// Counting of one chunk of training rows for the one-pass constraint miner: rows per bucket
// index, per (category, bucket index) and per category pair.
//
// Categories arrive as dense codes given by the caller (0, 1, ... in order of first appearance
// in the chunk; -1 for a null). Bucket indices arrive as doubles, NaN for a null.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vk::native {

// The distinct bucket indices of one column over a chunk.
struct BucketCodes {
  // Distinct non-NaN values, ascending. -0.0 and 0.0 are one value (the first met is kept).
  std::vector<double> values;
  // Rows holding values[k].
  std::vector<int64_t> counts;
  // Per row, the position of its value in `values`; -1 for NaN.
  std::vector<int32_t> ids;
};

// Codes the bucket indices of one chunk column. NaN rows are left out of `values` and `counts`.
BucketCodes CodeBuckets(std::span<const double> values);

// The rows of one category, counted per bucket.
struct CategoryBuckets {
  int32_t code;
  // (position in BucketCodes::values, rows), ascending by position; no zero counts.
  std::vector<std::pair<int32_t, int64_t>> counts;
};

// The rows of the wanted categories of one categorical column over a chunk, ready to be counted
// against any number of bucket columns.
struct WantedRows {
  // The wanted codes that occur, in order of their first row.
  std::vector<int32_t> codes;
  // Per row, 1 + the position of its category in `codes`; 0 for a null or unwanted category.
  std::vector<int32_t> rank;
};

// Codes are -1 (null, never wanted) or below wanted.size(); code c is wanted when wanted[c] != 0.
WantedRows RankWantedRows(std::span<const int32_t> codes, std::span<const uint8_t> wanted);

// For every wanted category that occurs, in order of its first row, its rows per bucket. Rows
// whose bucket is NaN (id -1) count nowhere, so a wanted category whose rows all lack a bucket
// gets an empty list. `buckets.ids` has one entry per row of `rows.rank`.
std::vector<CategoryBuckets> CountBucketsPerCategory(const WantedRows& rows,
                                                     const BucketCodes& buckets);

// The same from the category codes themselves.
std::vector<CategoryBuckets> CountBucketsPerCategory(std::span<const int32_t> codes,
                                                     const BucketCodes& buckets,
                                                     std::span<const uint8_t> wanted);

struct PairCounts {
  // Rows per source code and per target code (nulls left out).
  std::vector<int64_t> source;
  std::vector<int64_t> target;
  // Per source code, the (target code, rows) of the rows holding both a source and a target,
  // most rows first; equal counts keep the order of their first row.
  std::vector<std::vector<std::pair<int32_t, int64_t>>> joint;
};

// Counts a pair of categorical columns over a chunk. `source` and `target` have one code per
// row, each -1 (null) or below source_codes / target_codes.
PairCounts CountPairs(std::span<const int32_t> source, std::span<const int32_t> target,
                      int32_t source_codes, int32_t target_codes);

}  // namespace vk::native
