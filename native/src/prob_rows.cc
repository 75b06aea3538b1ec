/*
 * Tests and summarises rows of doubles, giving NaN an explicit outcome in each function.
 */
#include "vk/native/prob_rows.h"

#include <cmath>
#include <limits>

namespace vk::native {

bool AllWithinUnitInterval(std::span<const double> values) {
  for (double v : values) {
    // Negated so that NaN, which fails both comparisons, is rejected.
    if (!(v >= 0.0 && v <= 1.0)) return false;
  }
  return true;
}

std::vector<double> TopTwoGap(std::span<const double> values, std::size_t cols) {
  const std::size_t rows = cols == 0 ? 0 : values.size() / cols;
  std::vector<double> gaps(rows);
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t r = 0; r < rows; ++r) {
    const double* row = values.data() + r * cols;
    double first = -std::numeric_limits<double>::infinity();
    double second = first;
    bool has_nan = false;
    for (std::size_t c = 0; c < cols; ++c) {
      const double v = row[c];
      if (std::isnan(v)) {
        has_nan = true;
        break;
      }
      // With >= a tie pushes the old leader into second, so {0.4, 0.4} has gap 0.
      if (v >= first) {
        second = first;
        first = v;
      } else if (v > second) {
        second = v;
      }
    }
    // With a single column second is still minus infinity, so a finite value gives an infinite
    // gap.
    gaps[r] = has_nan ? kNaN : first - second;
  }
  return gaps;
}

std::optional<std::size_t> UniqueArgmax(std::span<const double> row) {
  if (row.empty()) return std::nullopt;
  std::size_t best = 0;
  bool shared = false;
  for (std::size_t c = 0; c < row.size(); ++c) {
    if (std::isnan(row[c])) return std::nullopt;
    // Column 0 is visited just for its NaN test.
    if (c == 0) continue;
    if (row[c] > row[best]) {
      best = c;
      // Ties with a lower value no longer matter.
      shared = false;
    } else if (row[c] == row[best]) {
      shared = true;
    }
  }
  if (shared) return std::nullopt;
  return best;
}

}  // namespace vk::native
