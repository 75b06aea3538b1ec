#include "vk/native/numeric_ranges.h"

namespace vk::native {

namespace {

// numpy's int64 difference wraps on overflow; unsigned arithmetic gives the same bits without
// undefined behaviour.
inline double Gap(std::int64_t prev, std::int64_t next) {
  return static_cast<double>(static_cast<std::int64_t>(static_cast<std::uint64_t>(next) -
                                                       static_cast<std::uint64_t>(prev)));
}

inline double Gap(double prev, double next) { return next - prev; }

template <typename T>
std::vector<RangePiece> Pieces(std::span<const T> sorted, double threshold) {
  std::vector<RangePiece> kept;
  const std::size_t n = sorted.size();
  if (n == 0) return kept;
  // The leading gap is 0: with a negative threshold it cuts before position 0, which only adds an
  // empty run that is never kept.
  std::size_t start = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (Gap(sorted[i - 1], sorted[i]) > threshold) {
      if (KeepsPiece(i - start, n)) kept.push_back({start, i - start});
      start = i;
    }
  }
  if (KeepsPiece(n - start, n)) kept.push_back({start, n - start});
  return kept;
}

}  // namespace

std::vector<RangePiece> DenseRangePieces(std::span<const double> sorted, double threshold) {
  return Pieces(sorted, threshold);
}

std::vector<RangePiece> DenseRangePieces(std::span<const std::int64_t> sorted, double threshold) {
  return Pieces(sorted, threshold);
}

}  // namespace vk::native
