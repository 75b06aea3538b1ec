#include "vk/native/natural_breaks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace vk::native {
namespace {

// The row-by-row Fisher-Jenks matrices: for every prefix of the sorted rows and every number of
// classes, the least cost and where its last class starts. Class sums are accumulated row by row
// from the class's last row down, and a start of equal cost further down replaces the one found
// before it.
std::vector<double> Oracle(std::vector<double> v, int n_classes) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const auto k = static_cast<std::size_t>(n_classes);
  std::vector<std::vector<double>> cost(n, std::vector<double>(k, DBL_MAX));
  std::vector<std::vector<std::size_t>> start(n, std::vector<std::size_t>(k, 1));
  for (std::size_t l = 0; l < n; ++l) {
    double sum = 0, squares = 0, w = 0, variance = 0;
    for (std::size_t m = 0; m <= l; ++m) {
      const std::size_t lower = l - m;
      w += 1.0;
      sum += v[lower];
      squares += v[lower] * v[lower];
      variance = squares - (sum * sum) / w;
      if (lower == 0) continue;
      for (std::size_t j = 1; j < k; ++j) {
        const double candidate = variance + cost[lower - 1][j - 1];
        if (cost[l][j] >= candidate) {
          start[l][j] = lower + 1;  // one-based, as the matrices are usually written
          cost[l][j] = candidate;
        }
      }
    }
    start[l][0] = 1;
    cost[l][0] = variance;
  }
  std::vector<double> breaks(k + 1, v.front());
  breaks[k] = v.back();
  std::size_t m = n;
  for (std::size_t j = k - 1; j >= 1; --j) {
    const std::size_t lower = start[m - 1][j];
    breaks[j] = v[lower - 2];
    m = lower - 1;
  }
  return breaks;
}

std::size_t DistinctCount(const std::vector<double>& v) {
  return std::set<double>(v.begin(), v.end()).size();
}

TEST(NaturalBreaks, OneClassSpansTheValues) {
  const std::vector<double> v{3, 1, 2, 2};
  EXPECT_EQ(NaturalBreaks(v, 1), (std::vector<double>{1, 3}));
}

TEST(NaturalBreaks, AsManyClassesAsDistinctValues) {
  const std::vector<double> v{5, 1, 1, 3, 5, 3};
  EXPECT_EQ(NaturalBreaks(v, 3), (std::vector<double>{1, 1, 3, 5}));
}

TEST(NaturalBreaks, DocumentedExample) {
  const std::vector<double> v{1.3, 7.1, 7.3, 2.3, 3.9, 4.1, 7.8, 1.2, 4.3, 7.3, 5.0, 4.3};
  EXPECT_EQ(NaturalBreaks(v, 3), (std::vector<double>{1.2, 2.3, 5.0, 7.8}));
}

TEST(NaturalBreaks, TiesGoToTheLongestLastClass) {
  // {1}{2,3} and {1,2}{3} cost the same: the last class starts as early as it can.
  EXPECT_EQ(NaturalBreaks(std::vector<double>{1, 2, 3}, 2), (std::vector<double>{1, 1, 3}));
  EXPECT_EQ(Oracle({1, 2, 3}, 2), (std::vector<double>{1, 1, 3}));
}

TEST(NaturalBreaks, CountsDistinctValues) {
  const DistinctValues d = CountDistinct(std::vector<double>{2, -0.0, 0.0, 2, 7});
  EXPECT_EQ(d.values, (std::vector<double>{0, 2, 7}));
  EXPECT_EQ(d.counts, (std::vector<std::int64_t>{2, 2, 1}));
  EXPECT_TRUE(d.finite);
  EXPECT_FALSE(CountDistinct(std::vector<double>{1, HUGE_VAL}).finite);
  EXPECT_FALSE(CountDistinct(std::vector<double>{-HUGE_VAL, 1}).finite);
}

TEST(NaturalBreaks, RefusesWhatItCannotPartition) {
  EXPECT_TRUE(NaturalBreaks(std::vector<double>{1, HUGE_VAL}, 1).empty());
  EXPECT_TRUE(NaturalBreaks(std::vector<double>{}, 1).empty());
  EXPECT_TRUE(NaturalBreaks(std::vector<double>{1, 1}, 2).empty());
  EXPECT_TRUE(NaturalBreaks(std::vector<double>{1, 2}, 0).empty());
}

TEST(NaturalBreaks, ValuesWhoseSumsOverflowGetNoBreaks) {
  // Squares or their sums beyond a double: no cost chooses a class start, on any road.
  EXPECT_TRUE(NaturalBreaks(std::vector<double>{1e308, -1e308, 1e308, 0}, 2).empty());
  std::vector<double> grid(3000), spike(5001);
  for (std::size_t i = 0; i < grid.size(); ++i) grid[i] = static_cast<double>(i) * 1e151;
  for (std::size_t i = 0; i < spike.size(); ++i) spike[i] = static_cast<double>(i);
  spike.back() = 1e200;
  EXPECT_TRUE(NaturalBreaks(grid, 5).empty());
  EXPECT_TRUE(NaturalBreaks(spike, 10).empty());
  for (const NaturalBreaksOptions& options :
       {NaturalBreaksOptions{.replicate_budget = 0},
        NaturalBreaksOptions{.full_search_limit = 0, .replicate_budget = 0}}) {
    EXPECT_TRUE(NaturalBreaks(grid, 5, options).empty());
  }
  // One class costs nothing.
  EXPECT_EQ(NaturalBreaks(std::vector<double>{1e308, -1e308, 0}, 1),
            (std::vector<double>{-1e308, 1e308}));
}

TEST(NaturalBreaks, FiniteClassCostsUpToAQuarterOfTheLargestDouble) {
  EXPECT_TRUE(HasFiniteClassCosts(std::vector<double>{-1e150, 1e150},
                                  std::vector<std::int64_t>{1000, 1000}));
  EXPECT_FALSE(HasFiniteClassCosts(std::vector<double>{0, 1e155}, std::vector<std::int64_t>{1, 1}));
  // The rows of either sign sum beyond what a double squares, though all of them sum to 0.
  EXPECT_FALSE(
      HasFiniteClassCosts(std::vector<double>{-1e152, 1e152}, std::vector<std::int64_t>{300, 300}));
}

TEST(NaturalBreaks, CentredSumsThatWouldOverflowLeaveTheAnswerToTheRowByRowSums) {
  // Far from the centre value, 200 rows sum beyond what a double squares; jenkspy's own sums stay
  // finite, so its arithmetic still has the answer.
  std::vector<double> v(200, 0.0);
  v.push_back(1e152);
  v.push_back(2e152);
  const std::vector<double> distinct{0, 1e152, 2e152};
  const std::vector<std::int64_t> counts{200, 1, 1};
  ASSERT_TRUE(HasFiniteClassCosts(distinct, counts));
  EXPECT_TRUE(NaturalBreaksOfDistinct(distinct, counts, 2, {.replicate_budget = 0}).empty());
  EXPECT_EQ(NaturalBreaksOfDistinct(distinct, counts, 2), Oracle(v, 2));
}

TEST(NaturalBreaks, MatchesTheRowByRowMatricesOnTieProneIntegers) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 400; ++round) {
    const int span = 2 + static_cast<int>(rng() % 12);
    const std::size_t n = 2 + rng() % 60;
    std::vector<double> v(n);
    for (double& x : v) x = static_cast<double>(static_cast<int>(rng() % span) - span / 3);
    const auto d = static_cast<int>(DistinctCount(v));
    const int k = 1 + static_cast<int>(rng() % static_cast<unsigned>(d));
    // Also through the divide-and-conquer search, which small sets do not reach by default.
    for (std::size_t limit : {std::size_t{1024}, std::size_t{0}}) {
      ASSERT_EQ(NaturalBreaks(v, k, {.full_search_limit = limit}), Oracle(v, k))
          << "round " << round << " k " << k;
    }
  }
}

TEST(NaturalBreaks, MatchesTheRowByRowMatricesOnRealValues) {
  std::mt19937_64 rng(11);
  std::lognormal_distribution<double> skewed(0.0, 1.0);
  for (int round = 0; round < 150; ++round) {
    const std::size_t n = 5 + rng() % 300;
    std::vector<double> v(n);
    for (double& x : v) x = skewed(rng) * 1000.0;
    // Some repeated values.
    for (std::size_t i = 0; i + 1 < n; i += 7) v[i + 1] = v[i];
    const auto d = static_cast<int>(DistinctCount(v));
    const int k = 1 + static_cast<int>(rng() % static_cast<unsigned>(std::min(d, 12)));
    // Replicated arithmetic, and the prefix sums with both searches: no ties among such values.
    for (const NaturalBreaksOptions& options :
         {NaturalBreaksOptions{}, NaturalBreaksOptions{.replicate_budget = 0},
          NaturalBreaksOptions{.full_search_limit = 0, .replicate_budget = 0}}) {
      ASSERT_EQ(NaturalBreaks(v, k, options), Oracle(v, k)) << "round " << round << " k " << k;
    }
  }
}

TEST(NaturalBreaks, DecimalsTieAsTheRowByRowSumsRoundThem) {
  // Two partitions whose exact costs differ by 1e-17: only jenkspy's rounding orders them.
  const std::vector<double> v{0.0, 0.1, 0.1, 0.2, 0.4, 0.5, 0.7, 0.8, 0.8, 1.0, 1.0,
                              1.2, 1.5, 1.7, 1.8, 1.8, 1.9, 2.3, 2.5, 2.5, 2.5, 2.7,
                              3.2, 3.2, 3.4, 3.4, 3.9, 4.1, 4.8, 5.1, 5.2, 15.6};
  EXPECT_EQ(NaturalBreaks(v, 9), Oracle(v, 9));
  EXPECT_EQ(NaturalBreaks(v, 9)[1], 0.4);
  std::mt19937_64 rng(5);
  for (int round = 0; round < 200; ++round) {
    std::vector<double> w(2 + rng() % 200);
    for (double& x : w) x = static_cast<double>(rng() % 60) / 10.0;
    const int k = 1 + static_cast<int>(rng() % std::min<std::size_t>(DistinctCount(w), 10));
    ASSERT_EQ(NaturalBreaks(w, k), Oracle(w, k)) << "round " << round << " k " << k;
  }
}

TEST(NaturalBreaks, ManyRowsOfFewValuesAsDistinctValuesWithCounts) {
  std::vector<double> v;
  std::vector<double> distinct(13);
  std::vector<std::int64_t> counts(13, 0);
  for (std::size_t i = 0; i < distinct.size(); ++i) distinct[i] = static_cast<double>(i);
  for (int i = 0; i < 20000; ++i) {
    const int x = (i * 7919) % 13;
    v.push_back(x);
    ++counts[static_cast<std::size_t>(x)];
  }
  const std::vector<double> breaks = NaturalBreaks(v, 4);
  EXPECT_EQ(breaks, NaturalBreaksOfDistinct(distinct, counts, 4));
  EXPECT_EQ(breaks.size(), 5u);
  EXPECT_EQ(breaks.front(), 0);
  EXPECT_EQ(breaks.back(), 12);
}

}  // namespace
}  // namespace vk::native
