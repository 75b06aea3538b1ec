// Outlier bounds of the fitted distributions and of buffered value ranges, and their test over
// whole columns of float64 values.
//
// A value is an outlier when it lies strictly below `lower` or strictly above `upper`: a value
// equal to a bound is not, and NaN never is (both comparisons are false). Bounds are computed in
// double precision with the same operations, in the same order, as the scalar functions of the
// statistics module, so a column test gives exactly what testing each value one by one gives.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vk::native {

struct Bounds {
  double lower;
  double upper;
};

// loc - 6 * scale .. loc + 6 * scale
Bounds NormBounds(double loc, double scale);
// loc .. loc + scale
Bounds UniformBounds(double loc, double scale);
// loc - 0.1 * scale .. loc + 9.21 * scale
Bounds ExponBounds(double loc, double scale);
// Same bounds as the uniform test.
Bounds BetaBounds(double loc, double scale);

// col_min - b .. col_max + b with b = buffer_constant * (col_max - col_min), rounded up to an
// integral value when both bounds are of an integer type (`integer_bounds`). Integer bounds
// beyond 2^53 lose precision here; callers keep such bounds on the scalar path.
Bounds MinMaxBounds(double col_min, double col_max, double buffer_constant, bool integer_bounds);

inline bool IsOutside(double value, const Bounds& bounds) {
  return value < bounds.lower || value > bounds.upper;
}

// out[i] = IsOutside(values[i], bounds). `out` must be as long as `values`.
void OutsideMask(std::span<const double> values, const Bounds& bounds, std::span<bool> out);

// Number of values outside the bounds.
std::int64_t CountOutside(std::span<const double> values, const Bounds& bounds);

}  // namespace vk::native
