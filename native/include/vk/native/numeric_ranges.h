// Dense value ranges of a sorted numeric column: cut the sorted values wherever the step from one
// value to the next exceeds a threshold, and keep the runs that hold enough of the values.
//
// Matches the vectorised numpy form (gaps = diff with a 0 in front; split where gap > threshold;
// keep a run when its length > 0.005 * n) in one pass:
// - the test is strictly greater: a gap equal to the threshold does not cut;
// - integer gaps are taken with numpy's wrap-around int64 subtraction and compared as doubles,
//   as numpy compares an int64 array with a float threshold;
// - a NaN threshold cuts nothing; a negative one cuts before every value (the empty run before
//   the first value is dropped like every run of length 0);
// - with fewer than 200 values no non-empty run is dropped.
// Values must be sorted ascending and hold no NaN.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vk::native {

// A kept run: positions [start, start + count) of the sorted values.
struct RangePiece {
  std::size_t start;
  std::size_t count;
};

std::vector<RangePiece> DenseRangePieces(std::span<const double> sorted, double threshold);
std::vector<RangePiece> DenseRangePieces(std::span<const std::int64_t> sorted, double threshold);

// True when a run of `count` values out of `total` is kept (count > 0.005 * total).
inline bool KeepsPiece(std::size_t count, std::size_t total) {
  return static_cast<double>(count) > 0.005 * static_cast<double>(total);
}

}  // namespace vk::native
