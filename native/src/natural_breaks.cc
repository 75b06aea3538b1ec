#include "vk/native/natural_breaks.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace vk::native {

namespace {

// A class start left unset: every real start of a class after the first is at least 1.
constexpr std::uint32_t kNotChosen = 0;

constexpr double kExactSumLimit = 9007199254740992.0;  // 2^53
// Bound on the squares, squared sums and summed costs the row-by-row arithmetic forms. A quarter
// of the largest double leaves room for rounding in the running sums and keeps every cost of a
// partition below the DBL_MAX that marks a class count not yet reached.
constexpr long double kCostLimit = DBL_MAX / 4.0L;

// Class costs as jenkspy computes them: sum of squares - sum * sum / count, each sum exact.
class ExactCosts {
 public:
  using Value = double;

  ExactCosts(std::span<const double> x, std::span<const std::int64_t> c)
      : w_(x.size() + 1, 0), s1_(x.size() + 1, 0), s2_(x.size() + 1, 0) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      const auto v = static_cast<std::int64_t>(x[i]);
      w_[i + 1] = w_[i] + c[i];
      s1_[i + 1] = s1_[i] + c[i] * v;
      s2_[i + 1] = s2_[i] + c[i] * v * v;
    }
  }

  // Cost of the class of distinct values a..b.
  double operator()(std::size_t a, std::size_t b) const {
    const auto w = static_cast<double>(w_[b + 1] - w_[a]);
    const auto sum = static_cast<double>(s1_[b + 1] - s1_[a]);
    const auto squares = static_cast<double>(s2_[b + 1] - s2_[a]);
    return squares - (sum * sum) / w;
  }

  bool usable() const { return true; }

 private:
  std::vector<std::int64_t> w_, s1_, s2_;
};

// Class costs from prefix sums of values centred on their middle. The sums are accumulated in
// extended precision and stored rounded, so each prefix is as exact as a double can be.
class CentredCosts {
 public:
  using Value = double;

  CentredCosts(std::span<const double> x, std::span<const std::int64_t> c)
      : w_(x.size() + 1, 0), s1_(x.size() + 1, 0), s2_(x.size() + 1, 0) {
    const long double centre = x[x.size() / 2];
    long double w = 0, s1 = 0, s2 = 0, largest_sum = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const long double v = static_cast<long double>(x[i]) - centre;
      const auto n = static_cast<long double>(c[i]);
      w += n;
      s1 += n * v;
      s2 += n * v * v;
      w_[i + 1] = static_cast<double>(w);
      s1_[i + 1] = static_cast<double>(s1);
      s2_[i + 1] = static_cast<double>(s2);
      largest_sum = std::max(largest_sum, std::fabs(s1));
    }
    // A class's sum is the difference of two prefixes, its squares at most the last prefix.
    usable_ = 4.0L * largest_sum * largest_sum <= kCostLimit && s2 <= kCostLimit;
  }

  // False when some class cost would overflow a double: the costs then order nothing.
  bool usable() const { return usable_; }

  double operator()(std::size_t a, std::size_t b) const {
    const double w = w_[b + 1] - w_[a];
    const double sum = s1_[b + 1] - s1_[a];
    const double squares = s2_[b + 1] - s2_[a];
    return squares - (sum * sum) / w;
  }

 private:
  std::vector<double> w_, s1_, s2_;
  bool usable_ = true;
};

// True when every value is an integer and the sums jenkspy forms over them stay exact doubles.
bool IsExactlySummable(std::span<const double> x, std::span<const std::int64_t> c) {
  long double squares = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::trunc(x[i]) != x[i] || std::fabs(x[i]) >= kExactSumLimit) return false;
    squares += static_cast<long double>(c[i]) * x[i] * x[i];
    if (squares >= kExactSumLimit) return false;
  }
  return true;
}

// Optimal costs by number of classes. best[l]: least cost of distinct values 0..l in the current
// number of classes; start[j][l]: where the last of j + 1 classes over 0..l starts.
template <typename Costs>
class Partition {
 public:
  using Value = typename Costs::Value;

  Partition(const Costs& cost, std::size_t d, int n_classes, std::size_t full_search_limit)
      : cost_(cost),
        d_(d),
        k_(static_cast<std::size_t>(n_classes)),
        full_(d <= full_search_limit),
        start_(k_) {}

  // Class starts of the optimal partition, ascending, the first class's (0) left out; empty when
  // no cost chose one (costs that overflowed to infinity or NaN order nothing).
  std::optional<std::vector<std::size_t>> Starts() {
    if (!cost_.usable()) return std::nullopt;
    std::vector<Value> previous(d_), current(d_);
    for (std::size_t l = 0; l < d_; ++l) previous[l] = cost_(0, l);
    for (std::size_t j = 1; j < k_; ++j) {
      start_[j].assign(d_, 0);
      // The last level needs its value at the last distinct value only.
      const std::size_t first = j == k_ - 1 ? d_ - 1 : j;
      const std::size_t last = d_ - 1 - (k_ - 1 - j);
      if (full_ || first == last) {
        for (std::size_t l = first; l <= last; ++l) Search(j, l, j, l, previous, current);
      } else {
        Divide(j, first, last, j, last, previous, current);
      }
      std::swap(previous, current);
    }
    std::vector<std::size_t> starts(k_ - 1);
    std::size_t l = d_ - 1;
    for (std::size_t j = k_ - 1; j >= 1; --j) {
      const std::size_t a = start_[j][l];
      if (a < j) return std::nullopt;  // kNotChosen, or a start that leaves a class empty
      starts[j - 1] = a;
      l = a - 1;
    }
    return starts;
  }

 private:
  // The best start a in [lo, hi] of the last class over 0..l; the first of equal costs wins.
  std::size_t Search(std::size_t j, std::size_t l, std::size_t lo, std::size_t hi,
                     const std::vector<Value>& previous, std::vector<Value>& current) {
    hi = std::min(hi, l);
    Value best = std::numeric_limits<Value>::infinity();
    std::size_t best_start = lo;
    bool chosen = false;
    for (std::size_t a = lo; a <= hi; ++a) {
      const Value v = cost_(a, l) + previous[a - 1];
      if (v < best) {
        best = v;
        best_start = a;
        chosen = true;
      }
    }
    current[l] = best;
    start_[j][l] = chosen ? static_cast<std::uint32_t>(best_start) : kNotChosen;
    return best_start;
  }

  void Divide(std::size_t j, std::size_t l_lo, std::size_t l_hi, std::size_t a_lo, std::size_t a_hi,
              const std::vector<Value>& previous, std::vector<Value>& current) {
    while (l_lo <= l_hi) {
      const std::size_t mid = l_lo + (l_hi - l_lo) / 2;
      const std::size_t a = Search(j, mid, a_lo, a_hi, previous, current);
      if (mid > l_lo) Divide(j, l_lo, mid - 1, a_lo, a, previous, current);
      l_lo = mid + 1;
      a_lo = a;
    }
  }

  const Costs& cost_;
  std::size_t d_;
  std::size_t k_;
  bool full_;
  std::vector<std::vector<std::uint32_t>> start_;
};

// jenkspy's own matrices, restricted to classes that start and end at a change of value: the
// class sums are accumulated row by row from the class's last row down, in jenkspy's order, so
// that every cost and every comparison rounds as there. Costs O(n·d + k·d²).
// Empty when the costs chose no start (they overflowed), where jenkspy reads a start it never set.
std::optional<std::vector<std::size_t>> ReplicatedStarts(std::span<const double> x,
                                                         std::span<const std::int64_t> c,
                                                         std::size_t k) {
  const std::size_t d = x.size();
  std::vector<double> cost(d * k, DBL_MAX);
  std::vector<std::uint32_t> start(d * k, kNotChosen);
  for (std::size_t b = 0; b < d; ++b) {
    double sum = 0, squares = 0, w = 0, variance = 0;
    for (std::size_t a = b + 1; a-- > 0;) {
      const double v = x[a];
      for (std::int64_t row = 0; row < c[a]; ++row) {
        w += 1.0;
        sum += v;
        squares += v * v;
      }
      variance = squares - (sum * sum) / w;
      if (a == 0) break;
      for (std::size_t j = 1; j < k; ++j) {
        const double candidate = variance + cost[(a - 1) * k + j - 1];
        if (cost[b * k + j] >= candidate) {
          start[b * k + j] = static_cast<std::uint32_t>(a);
          cost[b * k + j] = candidate;
        }
      }
    }
    cost[b * k] = variance;
  }
  std::vector<std::size_t> starts(k - 1);
  std::size_t b = d - 1;
  for (std::size_t j = k - 1; j >= 1; --j) {
    const std::size_t a = start[b * k + j];
    if (a < j) return std::nullopt;
    starts[j - 1] = a;
    b = a - 1;
  }
  return starts;
}

// Empty when there are no starts.
std::vector<double> BreaksAt(std::span<const double> x,
                             const std::optional<std::vector<std::size_t>>& starts) {
  if (!starts) return {};
  std::vector<double> breaks;
  breaks.reserve(starts->size() + 2);
  breaks.push_back(x.front());
  for (std::size_t a : *starts) breaks.push_back(x[a - 1]);
  breaks.push_back(x.back());
  return breaks;
}

template <typename Costs>
std::vector<double> Breaks(std::span<const double> x, std::span<const std::int64_t> c,
                           int n_classes, std::size_t full_search_limit) {
  const Costs costs(x, c);
  Partition<Costs> partition(costs, x.size(), n_classes, full_search_limit);
  return BreaksAt(x, partition.Starts());
}

}  // namespace

std::vector<double> NaturalBreaksOfDistinct(std::span<const double> distinct,
                                            std::span<const std::int64_t> counts, int n_classes,
                                            const NaturalBreaksOptions& options) {
  if (distinct.empty() || n_classes < 1 || static_cast<std::size_t>(n_classes) > distinct.size()) {
    return {};
  }
  // One class needs no cost: its bounds are the extremes, however large.
  if (n_classes == 1) return {distinct.front(), distinct.back()};
  if (!HasFiniteClassCosts(distinct, counts)) return {};
  if (IsExactlySummable(distinct, counts)) {
    return Breaks<ExactCosts>(distinct, counts, n_classes, options.full_search_limit);
  }
  const auto d = static_cast<double>(distinct.size());
  double rows = 0;
  for (std::int64_t n : counts) rows += static_cast<double>(n);
  if (rows * d + n_classes * d * d / 2 <= options.replicate_budget) {
    return BreaksAt(distinct,
                    ReplicatedStarts(distinct, counts, static_cast<std::size_t>(n_classes)));
  }
  return Breaks<CentredCosts>(distinct, counts, n_classes, options.full_search_limit);
}

bool HasFiniteClassCosts(std::span<const double> distinct, std::span<const std::int64_t> counts) {
  // The sum of a run of sorted rows is the difference of two prefix sums, and prefix sums move
  // monotonically within a run of equal values: the widest gap between prefixes at changes of
  // value bounds the sum of every class, also of those that split equal values.
  long double prefix = 0, lowest = 0, highest = 0, squares = 0;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    const auto n = static_cast<long double>(counts[i]);
    const auto v = static_cast<long double>(distinct[i]);
    prefix += n * v;
    lowest = std::min(lowest, prefix);
    highest = std::max(highest, prefix);
    squares += n * v * v;
  }
  const long double widest = highest - lowest;
  return widest * widest <= kCostLimit && squares <= kCostLimit;
}

DistinctValues CountDistinct(std::span<const double> values) {
  std::vector<double> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  DistinctValues out;
  for (double v : sorted) {
    if (out.values.empty() || out.values.back() != v) {
      out.values.push_back(v);
      out.counts.push_back(1);
      out.finite = out.finite && std::isfinite(v);
    } else {
      ++out.counts.back();
    }
  }
  return out;
}

std::vector<double> NaturalBreaks(std::span<const double> values, int n_classes,
                                  const NaturalBreaksOptions& options) {
  const DistinctValues distinct = CountDistinct(values);
  if (!distinct.finite) return {};
  return NaturalBreaksOfDistinct(distinct.values, distinct.counts, n_classes, options);
}

}  // namespace vk::native
