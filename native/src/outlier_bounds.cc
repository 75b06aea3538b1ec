/*
 * Derives a lower and an upper bound from a distribution's loc and scale or from a column's
 * extremes, and marks or counts the values beyond them.
 */
#include "vk/native/outlier_bounds.h"

#include <cassert>
#include <cmath>
#include <cstddef>

namespace vk::native {

Bounds NormBounds(double loc, double scale) { return {loc - 6 * scale, loc + 6 * scale}; }

Bounds UniformBounds(double loc, double scale) { return {loc, loc + scale}; }

Bounds ExponBounds(double loc, double scale) { return {loc - 0.1 * scale, loc + 9.21 * scale}; }

Bounds BetaBounds(double loc, double scale) { return UniformBounds(loc, scale); }

Bounds MinMaxBounds(double col_min, double col_max, double buffer_constant, bool integer_bounds) {
  double buffer = buffer_constant * (col_max - col_min);
  // Rounds the margin up: extremes 0 and 10 with constant 0.25 give 2.5, raised to 3, hence bounds
  // -3 and 13.
  if (integer_bounds) buffer = std::ceil(buffer);
  return {col_min - buffer, col_max + buffer};
}

void OutsideMask(std::span<const double> values, const Bounds& bounds, std::span<bool> out) {
  assert(out.size() == values.size());
  const double lower = bounds.lower;
  const double upper = bounds.upper;
  const std::size_t n = values.size();
  for (std::size_t i = 0; i < n; ++i) {
    const double v = values[i];
    // A value equal to a bound is inside, and a NaN fails both comparisons, so it stays unmarked.
    out[i] = (v < lower) | (v > upper);
  }
}

std::int64_t CountOutside(std::span<const double> values, const Bounds& bounds) {
  std::int64_t count = 0;
  for (double v : values) count += IsOutside(v, bounds) ? 1 : 0;
  return count;
}

}  // namespace vk::native
