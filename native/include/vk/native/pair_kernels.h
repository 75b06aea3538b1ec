// Kernels of the two-column categorical checks: rare category pairs learned
// from coded rows, rows that show one of those pairs, and rows whose numeric
// value leaves the interval learned for their category.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vk::native {

// Rare target categories per source category, in compressed rows: the targets
// of sources[i] are targets[offsets[i] .. offsets[i + 1]), ascending by target
// index.
struct RarePairs {
  std::vector<int32_t> sources;
  std::vector<int64_t> offsets{0};
  std::vector<int32_t> targets;
};

// Finds the category pairs that occur less often than their expected joint
// count says.
//
// `source_codes` and `target_codes` hold one entry per training row: the index
// of the row's category among `source_support` / `target_support`, or -1 when the
// row has none (null, or a category outside the counts). Rows are paired by
// position; the spans must be equally long. Counts are row counts (finite, not
// negative).
//
// With N = `total_rows` (> 0), the expected joint count of (s, t) is
//   E = trunc(((source_counts[s] / N) * (target_counts[t] / N)) * proportion) *
//   N)
// evaluated in double precision in exactly that order, and the observed count O
// is the number of rows coded (s, t). Every source index that occurs in
// `source_codes` is examined, in ascending index order (sources without a row
// never are); t is rare for s when E > lower, E < upper and O < E. Sources
// without a rare target are left out.
RarePairs FindRarePairs(std::span<const int32_t> source_codes,
                        std::span<const int32_t> target_codes,
                        std::span<const double> source_counts,
                        std::span<const double> target_counts, int64_t total_rows,
                        double proportion, int64_t lower, int64_t upper);

// Marks the rows that show one of the given pairs.
//
// Rows carry codes into per-column tables of distinct values (`source_codes[i]`
// indexes `source_slots`, `target_codes[i]` indexes `target_slots`; a negative
// code marks nothing). A slot is the index of the stored category the value
// equals, or -1. Pairs are
// (`pair_sources[k]`, `pair_targets[k]`) over slots; duplicates are allowed.
// Returns one byte per row: 1 when the row's (source slot, target slot) is
// among the pairs, else 0.
std::vector<uint8_t> MarkPairRows(std::span<const int64_t> source_codes,
                                  std::span<const int64_t> target_codes,
                                  std::span<const int32_t> source_slots,
                                  std::span<const int32_t> target_slots,
                                  std::span<const int32_t> pair_sources,
                                  std::span<const int32_t> pair_targets);
std::vector<uint8_t> MarkPairRows(std::span<const int32_t> source_codes,
                                  std::span<const int32_t> target_codes,
                                  std::span<const int32_t> source_slots,
                                  std::span<const int32_t> target_slots,
                                  std::span<const int32_t> pair_sources,
                                  std::span<const int32_t> pair_targets);

// Marks the rows whose value lies strictly outside any interval of their
// category.
//
// `codes[i]` indexes a table of distinct categories (negative: no category,
// never marked); the intervals of category c are [lower[j], upper[j]] for j in
// `interval_offsets[c] .. interval_offsets[c + 1])`. A row is marked when, for
// one of them, value < lower or value > upper (a NaN value or bound never
// marks). `interval_offsets` has one entry more than there are categories.
std::vector<uint8_t> MarkOutsideIntervals(std::span<const int64_t> codes,
                                          std::span<const double> values,
                                          std::span<const int64_t> interval_offsets,
                                          std::span<const double> lower,
                                          std::span<const double> upper);
std::vector<uint8_t> MarkOutsideIntervals(std::span<const int32_t> codes,
                                          std::span<const double> values,
                                          std::span<const int64_t> interval_offsets,
                                          std::span<const double> lower,
                                          std::span<const double> upper);

}  // namespace vk::native
