// Running counts of the one-pass constraint miner over whole partitions, merged across
// partitions in any order and any tree.
//
// A partition is counted chunk by chunk (as the per-chunk partial results are), and each chunk's
// counts are folded into these tallies at once, so memory follows the number of columns,
// categories, buckets and category pairs, never the number of rows. Where the merged partial
// results must list categories in the order in which a chunk-by-chunk merge meets them, each
// category carries the rank of the chunk that decides its place: its first chunk, or its last one
// together with its position there. Ranks are comparable across partitions, so merging keeps the
// earliest first chunk and the latest last chunk whatever the order of the merges.
//
// Categories are dense ids (0, 1, ...) held per categorical column by the caller, who maps the
// ids of one tally onto another's before a merge.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vk/native/chunk_counts.h"

namespace vk::native {

// Where a chunk stands in the order in which a pass collects partial results: by partition, then
// by chunk within the partition. A chunk's rank is never negative nor kNoFirstChunk, so that
// arithmetic on ranks read back from bytes (negation, for one) is always defined.
using ChunkRank = int64_t;
constexpr ChunkRank kNoChunk = -1;
constexpr ChunkRank kNoFirstChunk = INT64_MAX;
// Chunks a partition may count: its rank keeps clear of kNoFirstChunk whatever the partition.
constexpr int64_t kMaxChunks = (int64_t{1} << 32) - 1;

// `partition`: 0 .. 2^31 - 1, as Spark numbers them; `chunk`: 0 .. kMaxChunks - 1.
inline ChunkRank MakeChunkRank(int64_t partition, int64_t chunk) {
  return (partition << 32) | chunk;
}

// Whether `rank` is one MakeChunkRank gives, not a marker for none.
inline bool IsChunkRank(int64_t rank) { return rank >= 0 && rank < kNoFirstChunk; }

// Raises std::overflow_error when a + b does not fit a count: a merge checks every sum before
// it changes anything, so that a refused merge leaves its target as it was.
void CheckSum(int64_t a, int64_t b);

// Appends per row remap[index] of a slice of an Arrow int32 dictionary index buffer; -1 for a row
// that the validity bitmap (LSB-first, may be null) marks null or whose remap is negative.
// Indices must lie below remap.size().
void AppendDictionaryCodes(const int32_t* indices, const uint8_t* validity, int64_t offset,
                           int64_t length, std::span<const int32_t> remap,
                           std::vector<int32_t>& out);

// Appends the values of a slice of an Arrow float64 buffer, NaN for a row marked null.
void AppendDoubles(const double* values, const uint8_t* validity, int64_t offset, int64_t length,
                   std::vector<double>& out);

// Rows per bucket index of one bucket column.
class BucketTally {
 public:
  void Add(const BucketCodes& chunk);
  void Add(double index, int64_t rows);
  void Merge(const BucketTally& other);
  // Raises std::overflow_error where Merge would overflow a count; changes nothing.
  void CheckMerge(const BucketTally& other) const;
  // (index, rows) in ascending order of index.
  std::vector<std::pair<double, int64_t>> Ascending() const;

 private:
  std::map<double, int64_t> counts_;
};

// The first chunk in which each category of a categorical column occurs, and its place among the
// categories of that chunk in order of their first row.
class FirstSeen {
 public:
  struct Rank {
    ChunkRank chunk = kNoFirstChunk;
    int32_t position = 0;
    bool operator<(const Rank& other) const {
      return chunk != other.chunk ? chunk < other.chunk : position < other.position;
    }
  };

  // `codes`: the categories of one chunk in order of their first row.
  void Add(std::span<const int32_t> codes, ChunkRank chunk);
  void Merge(const FirstSeen& other, std::span<const int32_t> remap);
  // Ids that occurred, in order of their rank.
  std::vector<int32_t> Ordered() const;
  // Whether id occurred, and how many did.
  bool Ranked(int32_t id) const {
    return id >= 0 && static_cast<std::size_t>(id) < ranks_.size() &&
           ranks_[static_cast<std::size_t>(id)].chunk != kNoFirstChunk;
  }
  std::size_t ranked() const;
  const std::vector<Rank>& ranks() const { return ranks_; }
  void Set(int32_t id, Rank rank);

 private:
  void Grow(std::size_t size);
  std::vector<Rank> ranks_;
};

// Rows per (category, bucket) of one categorical column and one bucketed numeric column; only
// buckets 0 .. bounds - 1 (those with bounds) are kept.
//
// Rows are held for the categories met only, by ascending id: what a tally holds follows the
// categories it counted, never the largest id among them. A category's row is dense (`bounds`
// cells) or holds only its filled cells. A tally that counts has its bounds from the miner and
// keeps dense rows, which chunks are folded into quickly. A tally read back from bytes
// (FromBytes) has its bounds from those bytes: a row of it takes `bounds` cells only once at
// least half of them hold rows, so that what it holds never outgrows what its bytes spell out,
// whatever bounds they claim, until the counts meet their miner.
class CategoryBucketTally {
 public:
  explicit CategoryBucketTally(int64_t bounds = 0) : bounds_(bounds) {}
  static CategoryBucketTally FromBytes(int64_t bounds);

  // Adds rows to a cell; a bucket without bounds is ignored. Adding no rows to a bucket with
  // bounds marks the category as met.
  void Add(int32_t id, int64_t bucket, int64_t rows);
  // Sets the row of category `id`, met before: its filled cells as (bucket, rows), by ascending
  // bucket, each bucket below bounds.
  void SetCells(int32_t id, std::span<const std::pair<int64_t, int64_t>> cells);
  // Counts one chunk: each row of a wanted category (RankWantedRows) whose bucket number
  // (BucketNumbers) is not -1. Every wanted category that occurs gets its counts, even without a
  // counted row. Only for a tally that counts, not one read from bytes.
  void AddChunk(const WantedRows& rows, std::span<const int32_t> buckets);
  // The same for several tallies of one categorical column, tallies[k] counting buckets[k]:
  // one look at the rows serves a few of them at once.
  static void AddChunks(const WantedRows& rows, std::span<CategoryBucketTally* const> tallies,
                        std::span<const std::span<const int32_t>> buckets);
  // `remap` takes each id of `other` to a distinct id of this tally.
  void Merge(const CategoryBucketTally& other, std::span<const int32_t> remap);
  void CheckMerge(const CategoryBucketTally& other, std::span<const int32_t> remap) const;
  int64_t bounds() const { return bounds_; }
  bool from_bytes() const { return from_bytes_; }
  // Whether category `id` has a row: it was met, even when none of its rows had a bucket.
  bool Holds(int32_t id) const { return Find(id) != nullptr; }
  // Calls f(id) for every category that has a row, by ascending id.
  template <typename F>
  void ForEachRow(F&& f) const;
  // Calls f(bucket, rows) for every cell of category `id` that holds rows, by ascending bucket.
  template <typename F>
  void ForEachCell(int32_t id, F&& f) const;
  // Cells of category `id` that hold rows.
  std::size_t Filled(int32_t id) const;
  // The rows of category `id` in cell `bucket`.
  int64_t Count(int32_t id, int64_t bucket) const;
  // Categories that have a row.
  std::size_t held() const { return rows_.size(); }
  // Whether the row of category `id` is dense.
  bool Dense(int32_t id) const;
  // Bytes the rows take, for estimates.
  std::size_t CellBytes() const;

 private:
  struct Cell {
    int32_t bucket;
    int64_t rows;
  };
  struct Row {
    int32_t id = 0;
    std::vector<int64_t> dense;  // bounds cells, or empty while the row keeps `cells`
    std::vector<Cell> cells;     // filled cells by ascending bucket
  };
  // Calls f(bucket, rows) for every cell of `row` that holds rows, by ascending bucket.
  template <typename F>
  static void CellsOf(const Row& row, F&& f);
  const Row* Find(int32_t id) const;
  Row* Find(int32_t id);
  // The row of `id`, made (empty) where there is none.
  Row& Held(int32_t id);
  // The dense cells of a row, made dense first where it is not.
  std::vector<int64_t>& DenseRow(Row& row) const;
  void Densify(Row& row) const;
  // A row of filled cells turns dense once half its cells hold rows: no larger than it was.
  void Settle(Row& row) const;
  // Adds the cells of another tally's row to one of ours.
  void AddRow(Row& mine, const Row& theirs) const;
  // Adds a chunk's table of (rank, bucket + 1) cells to the running rows.
  void Fold(const WantedRows& rows, const uint32_t* cells, std::size_t width);
  int64_t bounds_;
  bool from_bytes_ = false;
  std::vector<Row> rows_;  // by ascending id
};

template <typename F>
void CategoryBucketTally::ForEachRow(F&& f) const {
  for (const Row& row : rows_) f(row.id);
}

template <typename F>
void CategoryBucketTally::CellsOf(const Row& row, F&& f) {
  if (!row.dense.empty()) {
    for (std::size_t b = 0; b < row.dense.size(); ++b) {
      if (row.dense[b] != 0) f(static_cast<int64_t>(b), row.dense[b]);
    }
    return;
  }
  for (const Cell& cell : row.cells) f(static_cast<int64_t>(cell.bucket), cell.rows);
}

template <typename F>
void CategoryBucketTally::ForEachCell(int32_t id, F&& f) const {
  const Row* row = Find(id);
  if (row != nullptr) CellsOf(*row, f);
}

// Per row, the bucket with bounds that a bucket index names: its whole part when that lies in
// 0 .. bounds - 1, else -1 (a null, the bucket kept for invalid values, anything past the bounds).
std::vector<int32_t> BucketNumbers(std::span<const double> indices, int64_t bounds);

// Value and combination counts of one pair of categorical columns.
class PairTally {
 public:
  struct Cell {
    int64_t rows = 0;
    ChunkRank last = kNoChunk;  // last chunk holding the combination
    int32_t position = 0;       // its place among the source value's targets in that chunk
  };
  // A value of one side that occurred.
  struct Entry {
    int32_t id = 0;
    int64_t rows = 0;
    ChunkRank first = kNoFirstChunk;  // first chunk holding the value
    ChunkRank last = kNoChunk;        // last chunk holding the value
  };
  // The values of one side that occurred, by ascending id: what a side holds follows the values
  // it met, never the largest id among them.
  struct Side {
    std::vector<Entry> entries;
    const Entry* Find(int32_t id) const;
    // Rows of value `id`; 0 for a value that did not occur.
    int64_t Rows(int32_t id) const;
    // Folds entries given by ascending id (an id may come more than once): rows added, the
    // earliest first chunk and the latest last chunk kept.
    void Fold(const std::vector<Entry>& sorted);
  };
  // Per source id that has combinations, its (target id, cell) in the order a chunk-by-chunk
  // merge gives them: latest chunk first, and within a chunk by position.
  using JointCells = std::map<int32_t, std::vector<std::pair<int32_t, Cell>>>;

  // Folds one chunk's counts, made with this tally's ids.
  void Add(const PairCounts& chunk, ChunkRank rank, int64_t chunk_rows);
  // The remaps take each id of `other` to a distinct id of this tally.
  void Merge(const PairTally& other, std::span<const int32_t> source_remap,
             std::span<const int32_t> target_remap);
  void CheckMerge(const PairTally& other, std::span<const int32_t> source_remap,
                  std::span<const int32_t> target_remap) const;

  const Side& source() const { return source_; }
  const Side& target() const { return target_; }
  int64_t rows() const { return rows_; }
  JointCells Joint() const;

  // Restoring from stored parts.
  void SetRows(int64_t rows) { rows_ = rows; }
  Side& mutable_source() { return source_; }
  Side& mutable_target() { return target_; }
  void SetCell(int32_t source, int32_t target, Cell cell);
  void ReserveCells(std::size_t cells) { cells_.reserve(cells); }
  const std::unordered_map<uint64_t, Cell>& cells() const { return cells_; }

  static uint64_t Key(int32_t source, int32_t target) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(source)) << 32) |
           static_cast<uint32_t>(target);
  }

 private:
  int64_t rows_ = 0;
  Side source_;
  Side target_;
  std::unordered_map<uint64_t, Cell> cells_;
};

}  // namespace vk::native
