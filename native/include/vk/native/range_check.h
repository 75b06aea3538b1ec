// Range membership of numeric payload values: the hot loop of the batch range check.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vk::native {

// A closed interval [lower, upper] of values of type T.
template <typename T>
struct RangeLimits {
  T lower;
  T upper;
};

// Returns, per value, 1 when lower <= value <= upper holds for at least one of `limits` (both
// ends inclusive) and 0 otherwise. Limits may overlap and come in any order; a limit pair with
// lower > upper or a NaN end holds nothing, and a NaN value lies in no range. Integer values are
// compared with real limits after conversion to double, as numpy compares them.
std::vector<std::uint8_t> WithinAnyRange(std::span<const double> values,
                                         std::span<const RangeLimits<double>> limits);
std::vector<std::uint8_t> WithinAnyRange(std::span<const std::int64_t> values,
                                         std::span<const RangeLimits<std::int64_t>> limits);
std::vector<std::uint8_t> WithinAnyRange(std::span<const std::int64_t> values,
                                         std::span<const RangeLimits<double>> limits);

}  // namespace vk::native
