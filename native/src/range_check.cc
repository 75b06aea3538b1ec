#include "vk/native/range_check.h"

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <utility>

namespace vk::native {

namespace {

// Sorted, disjoint intervals covering exactly the union of the usable limits.
template <typename L>
std::vector<RangeLimits<L>> Union(std::span<const RangeLimits<L>> limits) {
  std::vector<RangeLimits<L>> usable;
  usable.reserve(limits.size());
  for (const auto& limit : limits) {
    // Also false for a NaN end.
    if (limit.lower <= limit.upper) usable.push_back(limit);
  }
  std::sort(usable.begin(), usable.end(),
            [](const auto& a, const auto& b) { return a.lower < b.lower; });
  std::vector<RangeLimits<L>> merged;
  for (const auto& limit : usable) {
    if (!merged.empty() && limit.lower <= merged.back().upper) {
      merged.back().upper = std::max(merged.back().upper, limit.upper);
    } else {
      merged.push_back(limit);
    }
  }
  return merged;
}

// Up to this many disjoint ranges the test runs as one branch-free pass over the values with
// the range count fixed at compile time, which vectorises; more ranges take a binary search.
constexpr std::size_t kMaxUnrolledRanges = 8;

// AVX2 where the CPU has it: the baseline x86-64 set cannot pack double comparisons into bytes.
template <std::size_t R, typename V, typename L>
__attribute__((target_clones("avx2", "default"))) void WithinUnrolled(
    const V* __restrict values, std::size_t n, const RangeLimits<L>* ranges,
    std::uint8_t* __restrict out) {
  using C = std::common_type_t<V, L>;
  C lower[R];
  C upper[R];
  for (std::size_t j = 0; j < R; ++j) {
    lower[j] = static_cast<C>(ranges[j].lower);
    upper[j] = static_cast<C>(ranges[j].upper);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const C value = static_cast<C>(values[i]);
    bool hit = false;
    for (std::size_t j = 0; j < R; ++j) hit |= (lower[j] <= value) & (value <= upper[j]);
    out[i] = hit;
  }
}

template <typename V, typename L, std::size_t... R>
void DispatchUnrolled(std::span<const V> values, const std::vector<RangeLimits<L>>& ranges,
                      std::uint8_t* out, std::index_sequence<R...>) {
  // Calls WithinUnrolled<ranges.size()> (1 to kMaxUnrolledRanges).
  ((ranges.size() == R + 1
        ? (WithinUnrolled<R + 1>(values.data(), values.size(), ranges.data(), out), true)
        : false) ||
   ...);
}

template <typename V, typename L>
std::vector<std::uint8_t> Within(std::span<const V> values,
                                 std::span<const RangeLimits<L>> limits) {
  // Integer values meet real limits as doubles, as numpy compares them.
  using C = std::common_type_t<V, L>;
  const std::vector<RangeLimits<L>> ranges = Union(limits);
  std::vector<std::uint8_t> out(values.size(), 0);
  if (ranges.empty() || values.empty()) return out;
  if (ranges.size() <= kMaxUnrolledRanges) {
    DispatchUnrolled(values, ranges, out.data(), std::make_index_sequence<kMaxUnrolledRanges>());
    return out;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const C value = static_cast<C>(values[i]);
    // The last range starting at or below the value is the only one that can hold it.
    auto next = std::upper_bound(ranges.begin(), ranges.end(), value,
                                 [](const C v, const auto& r) { return v < r.lower; });
    if (next == ranges.begin()) continue;
    out[i] = static_cast<std::uint8_t>(value <= std::prev(next)->upper);
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> WithinAnyRange(std::span<const double> values,
                                         std::span<const RangeLimits<double>> limits) {
  return Within(values, limits);
}

std::vector<std::uint8_t> WithinAnyRange(std::span<const std::int64_t> values,
                                         std::span<const RangeLimits<std::int64_t>> limits) {
  return Within(values, limits);
}

std::vector<std::uint8_t> WithinAnyRange(std::span<const std::int64_t> values,
                                         std::span<const RangeLimits<double>> limits) {
  return Within(values, limits);
}

}  // namespace vk::native
