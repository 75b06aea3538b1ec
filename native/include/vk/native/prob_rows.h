// Row-wise kernels over a monitored model's class-probability matrix (row-major, rows x cols).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace vk::native {

// True when every value lies within [0, 1], both ends included. NaN fails (it compares false
// with both bounds); an empty span passes.
bool AllWithinUnitInterval(std::span<const double> values);

// For each row of a row-major matrix with `cols` columns, the largest value minus the
// second-largest; 0 when the top value is shared. A row holding NaN gives NaN, as an ascending
// sort that places NaN last would. Requires cols >= 2 and values.size() a multiple of cols.
std::vector<double> TopTwoGap(std::span<const double> values, std::size_t cols);

// Position of the row's maximum when exactly one entry equals it; nullopt when the maximum is
// shared, the row is empty or it holds NaN.
std::optional<std::size_t> UniqueArgmax(std::span<const double> row);

}  // namespace vk::native
