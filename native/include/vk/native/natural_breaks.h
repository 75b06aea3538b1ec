// Fisher-Jenks natural breaks: the partition of a column's sorted values into classes of
// consecutive values with the least total within-class sum of squared deviations from the class
// means. The partition never splits equal values, so it is found as optimal one-dimensional
// k-means over the distinct values weighted by their counts, in O(k·d·log d) for d distinct
// values instead of the O(k·n²) of the row-by-row matrix.
//
// The result is the one jenkspy.jenks_breaks gives for the same values:
// - n_classes + 1 values: the minimum, the largest value of every class but the last, the maximum;
// - where partitions cost the same, the last class starts at the smallest value that keeps the
//   optimum, then the class before it likewise, and so on (jenkspy keeps the last of equal
//   candidates while the start of a class moves down);
// - integral values whose squares sum below 2^53 (counts, ages, small integer codes: the sets
//   where partitions tie exactly) are costed with jenkspy's own double arithmetic, which is exact
//   for such sums, so that even ties decided by the rounding of the final division and addition
//   come out as jenkspy decides them;
// - other values are costed as jenkspy costs them, row by row in its order of summation, while
//   that work (rows·d + n_classes·d²/2 steps) stays within `replicate_budget`: decimals such as
//   0.1 and 0.2 make partitions whose exact costs differ below the rounding error, and only the
//   same rounding orders them the same way;
// - beyond that budget, costs come from prefix sums of centred values (accumulated in extended
//   precision, stored as doubles), and partitions whose costs differ only at the rounding level
//   may be ordered otherwise than jenkspy orders them.
// Up to `full_search_limit` distinct values every class start is tried; above it the optimal
// starts are searched by divide and conquer, which relies on their monotonicity.
//
// Empty when a value is not finite or n_classes is not between 1 and the number of distinct values.
// Also empty, for two classes or more, when the values are so large in magnitude that the sums
// jenkspy forms overflow (see HasFiniteClassCosts): jenkspy then chooses no class start and its
// breaks are whatever memory it reads. And empty when the prefix sums of centred values would
// overflow where jenkspy's own sums do not: jenkspy alone then has the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vk::native {

struct NaturalBreaksOptions {
  // Distinct values up to which every class start is tried.
  std::size_t full_search_limit = 1024;
  // Steps of jenkspy's own arithmetic allowed (about a tenth of a second).
  double replicate_budget = 1e8;
};

// A column's distinct values, ascending, with the number of times each occurs (-0.0 counts as
// 0.0), and whether all of them are finite. Values must hold no NaN.
struct DistinctValues {
  std::vector<double> values;
  std::vector<std::int64_t> counts;
  bool finite = true;
};

DistinctValues CountDistinct(std::span<const double> values);

// Whether every class cost of jenkspy's row-by-row arithmetic over these values (distinct values
// ascending, with their counts) stays finite: the square of the sum of any run of sorted rows and
// the sum of all squares within a quarter of the largest double, which leaves room for rounding.
// Beyond that some cost overflows to infinity or NaN, which no comparison chooses: a thousand rows
// of 1e150 pass, a single row of 1e155 does not.
bool HasFiniteClassCosts(std::span<const double> distinct, std::span<const std::int64_t> counts);

std::vector<double> NaturalBreaks(std::span<const double> values, int n_classes,
                                  const NaturalBreaksOptions& options = {});

// The same from values already reduced to their distinct values, ascending, and the number of
// times each occurs (every count at least 1).
std::vector<double> NaturalBreaksOfDistinct(std::span<const double> distinct,
                                            std::span<const std::int64_t> counts, int n_classes,
                                            const NaturalBreaksOptions& options = {});

}  // namespace vk::native
