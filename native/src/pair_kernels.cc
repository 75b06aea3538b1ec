/*
 * Finds category pairs that occur together less often than their supports predict, and marks rows
 * that hold given pairs or whose value leaves an interval of its category. FindRarePairs groups
 * the rows by source code, picks for each source the targets whose expected count lies between two
 * limits, and keeps those seen too seldom. MarkPairRows turns a row's two codes into slots and
 * looks that slot pair up in a byte table or in sorted keys. Codes out of range match nothing, and
 * row columns of unequal length are read up to the shorter one.
 */
#include "vk/native/pair_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

namespace vk::native {

namespace {

// Pair tables up to this many cells (bytes) are kept dense.
constexpr uint64_t kDensePairLimit = uint64_t{1} << 22;

// The exact arithmetic of the expected joint count; monotone in either support,
// which the range search below relies on.
inline int64_t ExpectedJointCount(double source_support, double target_support, double proportion,
                                  double total) {
  // Truncates towards zero: supports 0.5 and 0.25 with proportion 0.5 and total 100 give 6.25, so
  // 6. The order of the products fixes how they round.
  return static_cast<int64_t>(std::trunc(((source_support * target_support) * proportion) * total));
}

}  // namespace

// Each source with at least one rare target adds one entry to sources, its targets to targets, and
// the end of that run to offsets. Sources without rare targets leave no trace in the result.
RarePairs FindRarePairs(std::span<const int32_t> source_codes,
                        std::span<const int32_t> target_codes,
                        std::span<const double> source_support,
                        std::span<const double> target_support, int64_t total_rows,
                        double proportion, int64_t lower, int64_t upper) {
  RarePairs out;
  const std::size_t n_sources = source_support.size();
  const std::size_t n_targets = target_support.size();
  const std::size_t n_rows = std::min(source_codes.size(), target_codes.size());
  if (n_sources == 0 || total_rows <= 0) return out;
  const double total = static_cast<double>(total_rows);

  // Rows grouped by source category (counting sort), keeping only their target
  // codes.
  std::vector<int64_t> row_start(n_sources + 1, 0);
  for (std::size_t i = 0; i < n_rows; ++i) {
    const int32_t s = source_codes[i];
    // Counting one place to the right lets the running sum below turn counts into starts: codes 0,
    // 1, 0 give 0, 2, 1 and then 0, 2, 3.
    if (s >= 0 && static_cast<std::size_t>(s) < n_sources) ++row_start[s + 1];
  }
  std::vector<uint8_t> present(n_sources, 0);
  for (std::size_t s = 0; s < n_sources; ++s) {
    // Must be read before the next line, while this cell still holds the source's own count and
    // not the running total.
    present[s] = row_start[s + 1] > 0;
    row_start[s + 1] += row_start[s];
  }
  std::vector<int32_t> grouped_targets(static_cast<std::size_t>(row_start[n_sources]));
  {
    // A moving copy of the starts: each row written advances its group's position, while row_start
    // stays intact to delimit the groups later.
    std::vector<int64_t> fill(row_start.begin(), row_start.end() - 1);
    for (std::size_t i = 0; i < n_rows; ++i) {
      const int32_t s = source_codes[i];
      if (s >= 0 && static_cast<std::size_t>(s) < n_sources) {
        grouped_targets[static_cast<std::size_t>(fill[s]++)] = target_codes[i];
      }
    }
  }

  // Targets by ascending support: for one source the expected count only grows
  // along this order, so the targets within (lower, upper) form one contiguous
  // run.
  std::vector<int32_t> by_support(n_targets);
  std::iota(by_support.begin(), by_support.end(), 0);
  std::stable_sort(by_support.begin(), by_support.end(), [&](int32_t a, int32_t b) {
    return target_support[static_cast<std::size_t>(a)] <
           target_support[static_cast<std::size_t>(b)];
  });

  // One counter array serves all sources, so it has to be all zero again when a source is done.
  std::vector<int64_t> observed(n_targets, 0);
  std::vector<int32_t> rare;
  for (std::size_t s = 0; s < n_sources; ++s) {
    if (!present[s]) continue;
    const double source_share = source_support[s];
    auto expected_at = [&](int32_t t) {
      return ExpectedJointCount(source_share, target_support[static_cast<std::size_t>(t)],
                                proportion, total);
    };
    // Both limits are exclusive. With lower 0 and upper 5, expected counts 0, 2, 4, 5 leave the
    // run 2, 4. The second search starts at first, so limits that admit nothing yield an empty
    // run.
    auto first = std::partition_point(by_support.begin(), by_support.end(),
                                      [&](int32_t t) { return expected_at(t) <= lower; });
    auto last = std::partition_point(first, by_support.end(),
                                     [&](int32_t t) { return expected_at(t) < upper; });
    if (first == last) continue;

    const auto begin = static_cast<std::size_t>(row_start[s]);
    const auto end = static_cast<std::size_t>(row_start[s + 1]);
    for (std::size_t r = begin; r < end; ++r) {
      const int32_t t = grouped_targets[r];
      if (t >= 0 && static_cast<std::size_t>(t) < n_targets) ++observed[t];
    }
    rare.clear();
    for (auto it = first; it != last; ++it) {
      // A target never seen with this source has count 0 and is rare too, once its expected count
      // is positive.
      if (observed[static_cast<std::size_t>(*it)] < expected_at(*it)) rare.push_back(*it);
    }
    // Undoes the counts by walking the same rows again, which costs the size of the group instead
    // of a pass over all targets for each source.
    for (std::size_t r = begin; r < end; ++r) {
      const int32_t t = grouped_targets[r];
      if (t >= 0 && static_cast<std::size_t>(t) < n_targets) observed[t] = 0;
    }
    if (rare.empty()) continue;
    // The run came in order of support; sorting puts each source's targets in ascending code
    // order.
    std::sort(rare.begin(), rare.end());
    out.sources.push_back(static_cast<int32_t>(s));
    out.targets.insert(out.targets.end(), rare.begin(), rare.end());
    out.offsets.push_back(static_cast<int64_t>(out.targets.size()));
  }
  return out;
}

namespace {

// Marks a row with 1 when its source and target slots together form one of the listed pairs. Pairs
// with a negative slot are ignored, and duplicates change nothing.
template <typename Code>
std::vector<uint8_t> MarkPairRowsImpl(std::span<const Code> source_codes,
                                  std::span<const Code> target_codes,
                                  std::span<const int32_t> source_slots,
                                  std::span<const int32_t> target_slots,
                                  std::span<const int32_t> pair_sources,
                                  std::span<const int32_t> pair_targets) {
  const std::size_t n_rows = std::min(source_codes.size(), target_codes.size());
  std::vector<uint8_t> marks(n_rows, 0);
  const std::size_t n_pairs = std::min(pair_sources.size(), pair_targets.size());
  if (n_pairs == 0) return marks;

  int32_t n_src_slots = 0;
  int32_t n_tgt_slots = 0;
  for (std::size_t k = 0; k < n_pairs; ++k) {
    // The limits are one past the highest slot used in a pair. A slot of -1 gives 0 and so never
    // raises them; if one side has only negative slots, no pair can match.
    n_src_slots = std::max(n_src_slots, pair_sources[k] + 1);
    n_tgt_slots = std::max(n_tgt_slots, pair_targets[k] + 1);
  }
  if (n_src_slots == 0 || n_tgt_slots == 0) return marks;
  // Slot of a row's value, or -1 when the value is no stored category of any pair.
  auto slot = [](std::span<const int32_t> slots, int64_t code, int32_t limit) -> int32_t {
    // This test must precede the lookup, since the code is used as an index. A negative entry in
    // slots passes through the limit check unchanged, and the callers reject it.
    if (code < 0 || static_cast<std::size_t>(code) >= slots.size()) return -1;
    const int32_t s = slots[static_cast<std::size_t>(code)];
    return s < limit ? s : -1;
  };

  // Multiplied in 64 bits, as the product of two slot counts can exceed 32 bits. 2048 by 2048
  // slots is exactly the limit and still dense.
  const auto cells = static_cast<uint64_t>(n_src_slots) * static_cast<uint64_t>(n_tgt_slots);
  if (cells <= kDensePairLimit) {
    // A dense table answers each row with one load.
    std::vector<uint8_t> table(static_cast<std::size_t>(cells), 0);
    for (std::size_t k = 0; k < n_pairs; ++k) {
      if (pair_sources[k] < 0 || pair_targets[k] < 0) continue;
      // Row by row layout: with 10 target slots, pair (2, 3) sets cell 23. The lookup below must
      // use the same formula.
      table[static_cast<std::size_t>(pair_sources[k]) * static_cast<std::size_t>(n_tgt_slots) +
            static_cast<std::size_t>(pair_targets[k])] = 1;
    }
    for (std::size_t i = 0; i < n_rows; ++i) {
      const int32_t s = slot(source_slots, source_codes[i], n_src_slots);
      const int32_t t = slot(target_slots, target_codes[i], n_tgt_slots);
      if (s < 0 || t < 0) continue;
      marks[i] = table[static_cast<std::size_t>(s) * static_cast<std::size_t>(n_tgt_slots) +
                       static_cast<std::size_t>(t)];
    }
    return marks;
  }

  // Many distinct categories: pairs as sorted 64-bit keys (both slots are small non-negative
  // ints, so one key packs both).
  auto pack = [](int32_t s, int32_t t) {
    // The source fills the upper half and the target the lower, so distinct pairs get distinct
    // keys: (1, 2) becomes 4294967298.
    return (static_cast<uint64_t>(static_cast<uint32_t>(s)) << 32) | static_cast<uint32_t>(t);
  };
  std::vector<uint64_t> keys;
  keys.reserve(n_pairs);
  for (std::size_t k = 0; k < n_pairs; ++k) {
    if (pair_sources[k] < 0 || pair_targets[k] < 0) continue;
    keys.push_back(pack(pair_sources[k], pair_targets[k]));
  }
  // Sorting serves both next steps: unique drops only adjacent duplicates, and the binary search
  // needs ascending keys.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (std::size_t i = 0; i < n_rows; ++i) {
    const int32_t s = slot(source_slots, source_codes[i], n_src_slots);
    const int32_t t = slot(target_slots, target_codes[i], n_tgt_slots);
    if (s < 0 || t < 0) continue;
    marks[i] = std::binary_search(keys.begin(), keys.end(), pack(s, t)) ? 1 : 0;
  }
  return marks;
}

// Category c owns the intervals from interval_offsets[c] up to, not including, interval_offsets[c
// + 1]. A row whose category has no intervals stays unmarked.
template <typename Code>
std::vector<uint8_t> MarkOutsideIntervalsImpl(std::span<const Code> codes,
                                          std::span<const double> values,
                                          std::span<const int64_t> interval_offsets,
                                          std::span<const double> lower,
                                          std::span<const double> upper) {
  const std::size_t n_rows = std::min(codes.size(), values.size());
  std::vector<uint8_t> marks(n_rows, 0);
  if (interval_offsets.empty()) return marks;
  const std::size_t n_categories = interval_offsets.size() - 1;
  const auto n_intervals = static_cast<int64_t>(std::min(lower.size(), upper.size()));
  for (std::size_t i = 0; i < n_rows; ++i) {
    const int64_t c = codes[i];
    if (c < 0 || static_cast<std::size_t>(c) >= n_categories) continue;
    const double v = values[i];
    // Both ends are clamped to the intervals that have a lower and an upper bound, so offsets
    // beyond them cannot index past either span.
    const int64_t begin = std::max<int64_t>(interval_offsets[static_cast<std::size_t>(c)], 0);
    const int64_t end = std::min(interval_offsets[static_cast<std::size_t>(c) + 1], n_intervals);
    for (int64_t j = begin; j < end; ++j) {
      const auto k = static_cast<std::size_t>(j);
      // One interval that excludes the value is enough: with 0 to 10 and 5 to 20, the value 3 is
      // marked by the second. Bounds count as inside, and a NaN is never marked.
      if (v < lower[k] || v > upper[k]) {
        marks[i] = 1;
        break;
      }
    }
  }
  return marks;
}

}  // namespace

std::vector<uint8_t> MarkPairRows(std::span<const int64_t> source_codes,
                                  std::span<const int64_t> target_codes,
                                  std::span<const int32_t> source_slots,
                                  std::span<const int32_t> target_slots,
                                  std::span<const int32_t> pair_sources,
                                  std::span<const int32_t> pair_targets) {
  return MarkPairRowsImpl(source_codes, target_codes, source_slots, target_slots, pair_sources,
                          pair_targets);
}

// The 32-bit codes are widened to 64 bits at the slot lookup, so both overloads treat a code
// alike.
std::vector<uint8_t> MarkPairRows(std::span<const int32_t> source_codes,
                                  std::span<const int32_t> target_codes,
                                  std::span<const int32_t> source_slots,
                                  std::span<const int32_t> target_slots,
                                  std::span<const int32_t> pair_sources,
                                  std::span<const int32_t> pair_targets) {
  return MarkPairRowsImpl(source_codes, target_codes, source_slots, target_slots, pair_sources,
                          pair_targets);
}

std::vector<uint8_t> MarkOutsideIntervals(std::span<const int64_t> codes,
                                          std::span<const double> values,
                                          std::span<const int64_t> interval_offsets,
                                          std::span<const double> lower,
                                          std::span<const double> upper) {
  return MarkOutsideIntervalsImpl(codes, values, interval_offsets, lower, upper);
}

std::vector<uint8_t> MarkOutsideIntervals(std::span<const int32_t> codes,
                                          std::span<const double> values,
                                          std::span<const int64_t> interval_offsets,
                                          std::span<const double> lower,
                                          std::span<const double> upper) {
  return MarkOutsideIntervalsImpl(codes, values, interval_offsets, lower, upper);
}

}  // namespace vk::native
