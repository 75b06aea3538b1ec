#include "vk/native/chunk_counts.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <unordered_map>

namespace vk::native {

namespace {

// Bucket indices are small whole numbers; up to this value they index a table directly.
constexpr double kDirectIndexLimit = 65536.0;
// Cells per row up to which a pair of codes is looked up in a dense table instead of a hash map.
constexpr std::size_t kDenseCellsPerRow = 4;
constexpr std::size_t kMinDenseCells = 4096;
// Lists up to this length are sorted by insertion.
constexpr std::size_t kInsertionSortLimit = 32;

bool AllSmallWholeNumbers(std::span<const double> values, std::size_t* table_size) {
  double largest = -1.0;
  for (double v : values) {
    if (std::isnan(v)) continue;
    if (!(v >= 0.0 && v < kDirectIndexLimit) || v != std::floor(v)) return false;
    largest = std::max(largest, v);
  }
  *table_size = static_cast<std::size_t>(largest + 1.0);
  return true;
}

// Position of each (a, b) combination met, in a dense table when it is small enough.
class CellIndex {
 public:
  CellIndex(std::size_t rows, std::size_t a_size, std::size_t b_size) : b_size_(b_size) {
    const std::size_t cells = a_size * b_size;
    dense_ = b_size == 0 || cells / b_size == a_size;  // no overflow
    dense_ = dense_ && cells <= std::max(kMinDenseCells, kDenseCellsPerRow * rows);
    if (dense_) table_.assign(cells, -1);
  }

  // The slot of (a, b): -1 until Set.
  int32_t Get(std::size_t a, std::size_t b) const {
    const std::size_t key = a * b_size_ + b;
    if (dense_) return table_[key];
    auto it = map_.find(key);
    return it == map_.end() ? -1 : it->second;
  }

  void Set(std::size_t a, std::size_t b, int32_t slot) {
    const std::size_t key = a * b_size_ + b;
    if (dense_) {
      table_[key] = slot;
    } else {
      map_.emplace(key, slot);
    }
  }

 private:
  std::size_t b_size_;
  bool dense_;
  std::vector<int32_t> table_;
  std::unordered_map<std::size_t, int32_t> map_;
};

}  // namespace

BucketCodes CodeBuckets(std::span<const double> values) {
  BucketCodes out;
  out.ids.assign(values.size(), -1);
  std::size_t table_size = 0;
  if (AllSmallWholeNumbers(values, &table_size)) {
    std::vector<int64_t> counts(table_size, 0);
    for (double v : values) {
      if (!std::isnan(v)) ++counts[static_cast<std::size_t>(v)];
    }
    std::vector<int32_t> position(table_size, -1);
    for (std::size_t k = 0; k < table_size; ++k) {
      if (counts[k] == 0) continue;
      position[k] = static_cast<int32_t>(out.values.size());
      out.values.push_back(static_cast<double>(k));
      out.counts.push_back(counts[k]);
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (!std::isnan(values[i])) out.ids[i] = position[static_cast<std::size_t>(values[i])];
    }
    return out;
  }

  std::vector<double> sorted;
  sorted.reserve(values.size());
  for (double v : values) {
    if (!std::isnan(v)) sorted.push_back(v);
  }
  std::sort(sorted.begin(), sorted.end());
  for (double v : sorted) {
    if (out.values.empty() || out.values.back() != v) {
      out.values.push_back(v);
      out.counts.push_back(0);
    }
    ++out.counts.back();
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::isnan(values[i])) continue;
    auto it = std::lower_bound(out.values.begin(), out.values.end(), values[i]);
    out.ids[i] = static_cast<int32_t>(it - out.values.begin());
  }
  return out;
}

WantedRows RankWantedRows(std::span<const int32_t> codes, std::span<const uint8_t> wanted) {
  WantedRows out;
  std::vector<int32_t> rank_of(wanted.size() + 1, 0);  // by code + 1
  const auto wanted_count = static_cast<std::size_t>(
      std::count_if(wanted.begin(), wanted.end(), [](uint8_t flag) { return flag != 0; }));
  for (int32_t code : codes) {
    if (out.codes.size() == wanted_count) break;  // every wanted category met
    if (code < 0 || wanted[code] == 0 || rank_of[code + 1] > 0) continue;
    out.codes.push_back(code);
    rank_of[code + 1] = static_cast<int32_t>(out.codes.size());
  }
  out.rank.resize(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) out.rank[i] = rank_of[codes[i] + 1];
  return out;
}

std::vector<CategoryBuckets> CountBucketsPerCategory(const WantedRows& rows,
                                                     const BucketCodes& buckets) {
  std::vector<CategoryBuckets> out;
  for (int32_t code : rows.codes) out.push_back({code, {}});
  if (out.empty()) return out;

  const std::size_t bucket_count = buckets.values.size();
  const std::size_t cells = out.size() * bucket_count;
  if (cells <= std::max(kMinDenseCells, kDenseCellsPerRow * rows.rank.size())) {
    // Few categories and buckets: count straight into a table, without a branch per row. Row 0
    // of the table takes the rows of a null or unwanted category, column 0 those without bucket.
    const std::size_t width = bucket_count + 1;
    std::vector<int64_t> table((out.size() + 1) * width, 0);
    for (std::size_t i = 0; i < rows.rank.size(); ++i) {
      ++table[static_cast<std::size_t>(rows.rank[i]) * width + (buckets.ids[i] + 1)];
    }
    for (std::size_t r = 0; r < out.size(); ++r) {
      for (std::size_t id = 0; id < bucket_count; ++id) {
        const int64_t count = table[(r + 1) * width + id + 1];
        if (count > 0) out[r].counts.emplace_back(static_cast<int32_t>(id), count);
      }
    }
    return out;
  }

  CellIndex index(rows.rank.size(), out.size(), bucket_count);
  std::vector<int64_t> counts;
  std::vector<std::pair<int32_t, int32_t>> keys;  // (rank, bucket id) of each slot
  for (std::size_t i = 0; i < rows.rank.size(); ++i) {
    const int32_t r = rows.rank[i] - 1;
    const int32_t id = buckets.ids[i];
    if (r < 0 || id < 0) continue;
    int32_t slot = index.Get(r, id);
    if (slot < 0) {
      slot = static_cast<int32_t>(counts.size());
      index.Set(r, id, slot);
      counts.push_back(0);
      keys.emplace_back(r, id);
    }
    ++counts[slot];
  }
  for (std::size_t s = 0; s < counts.size(); ++s) {
    out[keys[s].first].counts.emplace_back(keys[s].second, counts[s]);
  }
  for (CategoryBuckets& category : out) {
    std::sort(category.counts.begin(), category.counts.end());
  }
  return out;
}

std::vector<CategoryBuckets> CountBucketsPerCategory(std::span<const int32_t> codes,
                                                     const BucketCodes& buckets,
                                                     std::span<const uint8_t> wanted) {
  return CountBucketsPerCategory(RankWantedRows(codes, wanted), buckets);
}

PairCounts CountPairs(std::span<const int32_t> source, std::span<const int32_t> target,
                      int32_t source_codes, int32_t target_codes) {
  PairCounts out;
  out.source.assign(source_codes, 0);
  out.target.assign(target_codes, 0);
  out.joint.resize(source_codes);

  struct Cell {
    int32_t source;
    int32_t target;
    int64_t rows;
  };
  std::vector<Cell> met;  // in order of first row
  const std::size_t cells = static_cast<std::size_t>(source_codes) * target_codes;
  if (cells <= std::max(kMinDenseCells, kDenseCellsPerRow * source.size())) {
    // Few categories: count straight into a table whose row 0 and column 0 take the nulls,
    // noting each cell as it is first met, so that the combinations come out in order of their
    // first row without a second look at the rows.
    const std::size_t width = static_cast<std::size_t>(target_codes) + 1;
    std::vector<int64_t> table((static_cast<std::size_t>(source_codes) + 1) * width, 0);
    std::vector<std::size_t> first_met;
    for (std::size_t i = 0; i < source.size(); ++i) {
      const std::size_t key = static_cast<std::size_t>(source[i] + 1) * width + (target[i] + 1);
      if (table[key]++ == 0) first_met.push_back(key);
    }
    for (std::size_t key : first_met) {
      const auto s = static_cast<int32_t>(key / width) - 1;
      const auto t = static_cast<int32_t>(key % width) - 1;
      const int64_t rows = table[key];
      if (s >= 0) out.source[s] += rows;
      if (t >= 0) out.target[t] += rows;
      if (s >= 0 && t >= 0) met.push_back({s, t, rows});
    }
  } else {
    CellIndex cells_met(source.size(), source_codes, target_codes);
    for (std::size_t i = 0; i < source.size(); ++i) {
      const int32_t s = source[i];
      const int32_t t = target[i];
      if (s >= 0) ++out.source[s];
      if (t >= 0) ++out.target[t];
      if (s < 0 || t < 0) continue;
      int32_t slot = cells_met.Get(s, t);
      if (slot < 0) {
        slot = static_cast<int32_t>(met.size());
        cells_met.Set(s, t, slot);
        met.push_back({s, t, 0});
      }
      ++met[slot].rows;
    }
  }
  for (const Cell& cell : met) out.joint[cell.source].emplace_back(cell.target, cell.rows);
  const auto more_rows = [](const auto& a, const auto& b) { return a.second > b.second; };
  for (auto& targets : out.joint) {
    if (targets.size() > kInsertionSortLimit) {
      std::stable_sort(targets.begin(), targets.end(), more_rows);
      continue;
    }
    // A source value has few targets: sorted in place, without the buffer of a merge sort.
    for (std::size_t k = 1; k < targets.size(); ++k) {
      const auto moved = targets[k];
      std::size_t at = k;
      for (; at > 0 && more_rows(moved, targets[at - 1]); --at) targets[at] = targets[at - 1];
      targets[at] = moved;
    }
  }
  return out;
}

}  // namespace vk::native
