/*
 * Turns nullable columns into codes and doubles, and keeps running row counts per bucket, per
 * category and bucket, and per pair of values, plus the rank at which an id was first met. Chunks
 * are added as they come, and partial tallies are joined with Merge, where a remap span, indexed
 * by the other tally's ids, gives the ids used here. Merge adds without an overflow test;
 * CheckMerge tests the sums beforehand and changes nothing when it throws. Category rows and pair
 * entries sit in vectors sorted by id, so that lookups can bisect and merges can run as one
 * ordered walk.
 */
#include "vk/native/partition_counts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vk::native {

namespace {

// The bitmap is read from the least significant bit up: row 10 is bit 2 of byte 1. A null bitmap
// means that no row is null.
bool IsValid(const uint8_t* validity, int64_t i) {
  return validity == nullptr || ((validity[i >> 3] >> (i & 7)) & 1) != 0;
}

}  // namespace

// Throws when either count is negative or when a + b does not fit in int64. The sum itself is
// dropped, since the caller wants the test and not the value.
void CheckSum(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (a < 0 || b < 0 || __builtin_add_overflow(a, b, &sum)) {
    throw std::overflow_error("Partition counts overflow when merged");
  }
}

// Pushes one code per row, nulls included, so that positions in out stay aligned with the rows.
// The offset applies to indices and validity alike, so both pointers must be passed unshifted.
void AppendDictionaryCodes(const int32_t* indices, const uint8_t* validity, int64_t offset,
                           int64_t length, std::span<const int32_t> remap,
                           std::vector<int32_t>& out) {
  const auto size = static_cast<int64_t>(remap.size());
  out.reserve(out.size() + static_cast<std::size_t>(length));
  for (int64_t i = offset; i < offset + length; ++i) {
    // Tested before the index is read, because the slot of a null row may hold an arbitrary value.
    if (!IsValid(validity, i)) {
      out.push_back(-1);
      continue;
    }
    const int32_t index = indices[i];
    // A dictionary index is below the dictionary's length; anything else is no category.
    out.push_back(index >= 0 && index < size ? remap[static_cast<std::size_t>(index)] : -1);
  }
}

// Nulls become NaN, so a null and a NaN in the data can't be told apart afterwards.
void AppendDoubles(const double* values, const uint8_t* validity, int64_t offset, int64_t length,
                   std::vector<double>& out) {
  out.reserve(out.size() + static_cast<std::size_t>(length));
  for (int64_t i = offset; i < offset + length; ++i) {
    out.push_back(IsValid(validity, i) ? values[i] : std::numeric_limits<double>::quiet_NaN());
  }
}

// ---------------------------------------------------------------------------------------------

void BucketTally::Add(const BucketCodes& chunk) {
  // values and counts run in parallel: counts[k] is the number of rows of bucket values[k].
  for (std::size_t k = 0; k < chunk.values.size(); ++k) Add(chunk.values[k], chunk.counts[k]);
}

// A NaN equals nothing, itself included, so it could not serve as a key; its rows are dropped.
void BucketTally::Add(double index, int64_t rows) {
  if (std::isnan(index)) return;
  // -0.0 and 0.0 are one bucket, as they are within a chunk.
  counts_[index == 0.0 ? 0.0 : index] += rows;
}

// The other tally's keys are taken as they stand, without the NaN and zero handling of Add. The
// sums are not tested here.
void BucketTally::Merge(const BucketTally& other) {
  for (const auto& [index, rows] : other.counts_) counts_[index] += rows;
}

// A bucket missing here counts as 0, so a negative count on the other side is still rejected.
void BucketTally::CheckMerge(const BucketTally& other) const {
  for (const auto& [index, rows] : other.counts_) {
    const auto mine = counts_.find(index);
    CheckSum(mine == counts_.end() ? 0 : mine->second, rows);
  }
}

// Nothing is sorted here: the order is the one in which counts_ iterates.
std::vector<std::pair<double, int64_t>> BucketTally::Ascending() const {
  return {counts_.begin(), counts_.end()};
}

// ---------------------------------------------------------------------------------------------

void FirstSeen::Grow(std::size_t size) {
  // Extends ranks_ but does not shrink it. Set and ranked() rely on the default Rank of a new slot
  // standing for an id not met yet.
  if (ranks_.size() < size) ranks_.resize(size);
}

// Keeps the smaller rank, so the order in which ranks arrive does not matter. The id is an index
// into ranks_ and must not be negative.
void FirstSeen::Set(int32_t id, Rank rank) {
  Grow(static_cast<std::size_t>(id) + 1);
  if (rank < ranks_[id]) ranks_[id] = rank;
}

// The position in codes becomes the second part of the rank, so the order of codes matters. With
// codes {5, 2} in chunk 3, id 5 gets rank {3, 0} and id 2 gets {3, 1}.
void FirstSeen::Add(std::span<const int32_t> codes, ChunkRank chunk) {
  for (std::size_t k = 0; k < codes.size(); ++k) {
    Set(codes[k], Rank{chunk, static_cast<int32_t>(k)});
  }
}

// Ids without a rank are skipped before remap is read, so remap needs a usable entry just for ids
// that were met.
void FirstSeen::Merge(const FirstSeen& other, std::span<const int32_t> remap) {
  for (std::size_t id = 0; id < other.ranks_.size(); ++id) {
    if (other.ranks_[id].chunk == kNoFirstChunk) continue;
    Set(remap[id], other.ranks_[id]);
  }
}

// Differs from ranks_.size(), which includes the gaps: setting id 5 alone makes six slots but one
// ranked id.
std::size_t FirstSeen::ranked() const {
  return static_cast<std::size_t>(std::count_if(
      ranks_.begin(), ranks_.end(), [](const Rank& rank) { return rank.chunk != kNoFirstChunk; }));
}

// Collects the ids that have a rank, then sorts them by it. Ids of equal rank come out in no fixed
// order, as std::sort is not stable.
std::vector<int32_t> FirstSeen::Ordered() const {
  std::vector<int32_t> ids;
  for (std::size_t id = 0; id < ranks_.size(); ++id) {
    if (ranks_[id].chunk != kNoFirstChunk) ids.push_back(static_cast<int32_t>(id));
  }
  std::sort(ids.begin(), ids.end(), [this](int32_t a, int32_t b) { return ranks_[a] < ranks_[b]; });
  return ids;
}

// ---------------------------------------------------------------------------------------------

CategoryBucketTally CategoryBucketTally::FromBytes(int64_t bounds) {
  // The flag lets rows stay as sparse cells and makes AddChunks refuse the tally.
  CategoryBucketTally tally(bounds);
  tally.from_bytes_ = true;
  return tally;
}

namespace {

// Gives the first row whose id is not below the wanted one, or the end, so callers must still
// compare the id. As a template it serves const and mutable rows, and the entries of PairTally.
template <typename Rows>
auto RowAt(Rows& rows, int32_t id) {
  return std::lower_bound(rows.begin(), rows.end(), id,
                          [](const auto& row, int32_t wanted) { return row.id < wanted; });
}

}  // namespace

// Returns null for an id without a row. The pointer goes into rows_, so it must not be kept across
// a call that inserts a row.
const CategoryBucketTally::Row* CategoryBucketTally::Find(int32_t id) const {
  const auto at = RowAt(rows_, id);
  return at != rows_.end() && at->id == id ? &*at : nullptr;
}

CategoryBucketTally::Row* CategoryBucketTally::Find(int32_t id) {
  const auto at = RowAt(rows_, id);
  return at != rows_.end() && at->id == id ? &*at : nullptr;
}

// Finds the row of an id or creates an empty one at its sorted place. The reference is good until
// the next insertion into rows_.
CategoryBucketTally::Row& CategoryBucketTally::Held(int32_t id) {
  // Ids mostly come in ascending order (read back, or met for the first time): appended.
  if (rows_.empty() || rows_.back().id < id) {
    rows_.push_back(Row{id, {}, {}});
    return rows_.back();
  }
  const auto at = RowAt(rows_, id);
  if (at != rows_.end() && at->id == id) return *at;
  return *rows_.insert(at, Row{id, {}, {}});
}

// Switches a row from sparse cells to one slot per bucket. Cells must lie below bounds_, as they
// index the new vector without a test.
void CategoryBucketTally::Densify(Row& row) const {
  row.dense.assign(static_cast<std::size_t>(bounds_), 0);
  for (const Cell& cell : row.cells) row.dense[static_cast<std::size_t>(cell.bucket)] = cell.rows;
  // Swapping with an empty vector gives the memory back, which clear() would not do.
  std::vector<Cell>().swap(row.cells);
}

// An empty dense vector is the mark of a sparse row, so this needs bounds_ above zero.
std::vector<int64_t>& CategoryBucketTally::DenseRow(Row& row) const {
  if (row.dense.empty()) Densify(row);
  return row.dense;
}

// A cell stores its bucket number beside its count, so the sparse form pays off while few buckets
// are filled. The switch comes at half of them: with bounds_ 10, four cells stay sparse and five
// turn the row dense.
void CategoryBucketTally::Settle(Row& row) const {
  if (row.dense.empty() && static_cast<int64_t>(row.cells.size()) * 2 >= bounds_) Densify(row);
}

// Replaces what the row held. Cells must be distinct, in ascending bucket order and below bounds_:
// Count and Add bisect them, and Densify uses the bucket as an index.
void CategoryBucketTally::SetCells(int32_t id, std::span<const std::pair<int64_t, int64_t>> cells) {
  // Only a tally with bounds holds rows.
  if (bounds_ <= 0) return;
  Row& row = Held(id);
  row.dense.clear();
  row.cells.clear();
  row.cells.reserve(cells.size());
  for (const auto& [bucket, rows] : cells) {
    row.cells.push_back(Cell{static_cast<int32_t>(bucket), rows});
  }
  // A tally that counts chunks needs its rows dense, because Fold writes straight into the dense
  // vector.
  if (!from_bytes_) {
    DenseRow(row);
  } else {
    Settle(row);
  }
}

void CategoryBucketTally::Add(int32_t id, int64_t bucket, int64_t rows) {
  // The bucket kept for invalid values, and anything else without bounds, has no range.
  if (bucket < 0 || bucket >= bounds_) return;
  Row& row = Held(id);
  if (!row.dense.empty() || !from_bytes_) {
    DenseRow(row)[static_cast<std::size_t>(bucket)] += rows;
    return;
  }
  // Held has already made the row, so the id is kept; a cell of zero would just bring the row
  // nearer to the dense limit.
  if (rows == 0) return;
  auto at = std::lower_bound(row.cells.begin(), row.cells.end(), bucket,
                             [](const Cell& cell, int64_t b) { return cell.bucket < b; });
  if (at != row.cells.end() && at->bucket == bucket) {
    at->rows += rows;
    return;
  }
  // Inserting at the lower bound keeps the cells ascending. Settle is needed on this path alone,
  // since adding to an existing cell does not change their number.
  row.cells.insert(at, Cell{static_cast<int32_t>(bucket), rows});
  Settle(row);
}

// False for a sparse row and also for an id without a row.
bool CategoryBucketTally::Dense(int32_t id) const {
  const Row* row = Find(id);
  return row != nullptr && !row->dense.empty();
}

std::size_t CategoryBucketTally::Filled(int32_t id) const {
  std::size_t filled = 0;
  ForEachCell(id, [&filled](int64_t, int64_t) { ++filled; });
  return filled;
}

// Missing ids, buckets out of range and unfilled buckets give 0. The range test has to come before
// the dense lookup, which is not checked.
int64_t CategoryBucketTally::Count(int32_t id, int64_t bucket) const {
  const Row* row = Find(id);
  if (row == nullptr || bucket < 0 || bucket >= bounds_) return 0;
  if (!row->dense.empty()) return row->dense[static_cast<std::size_t>(bucket)];
  const auto found = std::lower_bound(row->cells.begin(), row->cells.end(), bucket,
                                      [](const Cell& cell, int64_t b) { return cell.bucket < b; });
  return found != row->cells.end() && found->bucket == bucket ? found->rows : 0;
}

// Counts elements in use, not capacity, so spare room in the vectors is left out.
std::size_t CategoryBucketTally::CellBytes() const {
  std::size_t bytes = rows_.size() * sizeof(Row);
  for (const Row& row : rows_) {
    bytes += row.dense.size() * sizeof(int64_t) + row.cells.size() * sizeof(Cell);
  }
  return bytes;
}

namespace {

// Tallies counted together in one look at the rows: their increments are independent, so the
// processor overlaps them where one table alone would wait on its own last increment.
constexpr std::size_t kFusedTallies = 4;

// Counts rows start .. end - 1 into each of F tables of (rank, bucket + 1) cells.
template <std::size_t F>
void CountFused(const int32_t* rank, const std::array<const int32_t*, kFusedTallies>& buckets,
                const std::array<std::size_t, kFusedTallies>& widths,
                const std::array<uint32_t*, kFusedTallies>& tables, std::size_t start,
                std::size_t end) {
  for (std::size_t i = start; i < end; ++i) {
    const auto r = static_cast<std::size_t>(rank[i]);
    // F is fixed at compile time, so the compiler can unroll this loop inside the pass over the
    // rows.
    for (std::size_t f = 0; f < F; ++f) {
      // With 10 buckets the width is 11, so rank 2 and bucket 3 land in cell 2 * 11 + 4 = 26.
      // Bucket -1 lands in column 0.
      ++tables[f][r * widths[f] + static_cast<std::size_t>(buckets[f][i] + 1)];
    }
  }
}

}  // namespace

void CategoryBucketTally::AddChunk(const WantedRows& rows, std::span<const int32_t> buckets) {
  CategoryBucketTally* self = this;
  AddChunks(rows, std::span<CategoryBucketTally* const>(&self, 1),
            std::span<const std::span<const int32_t>>(&buckets, 1));
}

// tallies and buckets run in parallel. Each bucket span needs one number per entry of rows.rank,
// from -1 to the tally's bounds less one, and ranks run from 0 to rows.codes.size(); CountFused
// uses them as indices without a test.
void CategoryBucketTally::AddChunks(const WantedRows& rows,
                                    std::span<CategoryBucketTally* const> tallies,
                                    std::span<const std::span<const int32_t>> buckets) {
  if (rows.codes.empty()) return;
  // The whole list is tested before counting starts, so a throw leaves the tallies as they were.
  for (CategoryBucketTally* tally : tallies) {
    if (tally->from_bytes_) throw std::logic_error("a tally read back from bytes does not count");
  }
  // Each chunk is counted into a table of (rank, bucket + 1) without a branch per row (rank 0
  // takes the rows of other categories, column 0 the rows without a counted bucket), then the
  // table is added to the running rows. The tables serve every tally of the thread, so they stay
  // in cache from one column pair to the next; 32-bit cells keep them small. Rows are counted in
  // slices that a cell cannot overflow.
  thread_local std::array<std::vector<uint32_t>, kFusedTallies> scratch;
  // Even if a full slice fell into a single cell, it would reach 2^31, below the uint32 limit of
  // 2^32 - 1.
  constexpr std::size_t kSliceRows = std::size_t{1} << 31;
  std::size_t next = 0;
  while (next < tallies.size()) {
    // Up to kFusedTallies tallies with bounds; every wanted category that occurs has a row.
    std::array<CategoryBucketTally*, kFusedTallies> group{};
    std::array<const int32_t*, kFusedTallies> numbers{};
    std::array<std::size_t, kFusedTallies> widths{};
    std::array<uint32_t*, kFusedTallies> tables{};
    std::size_t fused = 0;
    for (; next < tallies.size() && fused < kFusedTallies; ++next) {
      CategoryBucketTally& tally = *tallies[next];
      // A tally without bounds takes no place in the group. With six tallies of which the second
      // has none, the first group holds numbers 0, 2, 3 and 4, and the next starts at 5.
      if (tally.bounds_ == 0) continue;
      // Must happen before Fold, which looks the row up without a null test and writes into its
      // dense vector.
      for (int32_t code : rows.codes) tally.DenseRow(tally.Held(code));
      group[fused] = &tally;
      numbers[fused] = buckets[next].data();
      widths[fused] = static_cast<std::size_t>(tally.bounds_) + 1;
      ++fused;
    }
    for (std::size_t start = 0; start < rows.rank.size(); start += kSliceRows) {
      const std::size_t end = std::min(rows.rank.size(), start + kSliceRows);
      for (std::size_t f = 0; f < fused; ++f) {
        // assign clears the table but reuses its capacity. Three codes and 10 buckets need 4 * 11
        // = 44 cells.
        scratch[f].assign((rows.codes.size() + 1) * widths[f], 0);
        // Taken after assign, which may move the storage.
        tables[f] = scratch[f].data();
      }
      const int32_t* rank = rows.rank.data();
      // Turns the run-time group size into the template argument.
      switch (fused) {
        case 4:
          CountFused<4>(rank, numbers, widths, tables, start, end);
          break;
        case 3:
          CountFused<3>(rank, numbers, widths, tables, start, end);
          break;
        case 2:
          CountFused<2>(rank, numbers, widths, tables, start, end);
          break;
        case 1:
          CountFused<1>(rank, numbers, widths, tables, start, end);
          break;
        // Reached with fused at 0, when the remaining tallies have no bounds.
        default:
          break;
      }
      for (std::size_t f = 0; f < fused; ++f) group[f]->Fold(rows, tables[f], widths[f]);
    }
  }
}

// Adds one slice's table to the running rows. Rank r belongs to codes[r - 1]; starting at rank 1
// and column 1 leaves out the uncounted rows. With width 11, the counts of rank 1 start at cell
// 12.
void CategoryBucketTally::Fold(const WantedRows& rows, const uint32_t* cells, std::size_t width) {
  // Blocks of buckets without a row in this chunk leave the running counts untouched, so that a
  // sparse chunk does not walk the whole of them.
  constexpr std::size_t kBlock = 8;
  const auto bounds = static_cast<std::size_t>(bounds_);
  for (std::size_t r = 1; r <= rows.codes.size(); ++r) {
    int64_t* row = Find(rows.codes[r - 1])->dense.data();
    const uint32_t* counted = cells + r * width + 1;
    for (std::size_t k = 0; k < bounds; k += kBlock) {
      const std::size_t stop = std::min(bounds, k + kBlock);
      uint32_t any = 0;
      // The OR is zero exactly when the whole block is zero, and unlike a sum it cannot wrap
      // around to zero.
      for (std::size_t j = k; j < stop; ++j) any |= counted[j];
      if (any == 0) continue;
      for (std::size_t j = k; j < stop; ++j) row[j] += counted[j];
    }
  }
}

std::vector<int32_t> BucketNumbers(std::span<const double> indices, int64_t bounds) {
  std::vector<int32_t> out(indices.size());
  const auto limit = static_cast<double>(bounds);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    const double k = std::trunc(indices[i]);  // NaN stays NaN and fails the test below
    out[i] = k >= 0.0 && k < limit ? static_cast<int32_t>(k) : -1;
  }
  return out;
}

// Adds one row to another of the same bounds. CellsOf presents theirs as bucket and count, so its
// form does not matter; the form of mine decides between adding in place and merging cells.
void CategoryBucketTally::AddRow(Row& mine, const Row& theirs) const {
  if (!mine.dense.empty() || !from_bytes_) {
    std::vector<int64_t>& dense = DenseRow(mine);
    CellsOf(theirs,
            [&dense](int64_t b, int64_t rows) { dense[static_cast<std::size_t>(b)] += rows; });
    return;
  }
  // Both rows are ascending: one walk merges them.
  std::vector<Cell> merged;
  // Enough for the case in which the rows share no bucket.
  merged.reserve(mine.cells.size() +
                 (theirs.dense.empty() ? theirs.cells.size() : theirs.dense.size()));
  // With our buckets 1 and 4 and theirs 4 and 6, the walk copies 1, sums 4 and appends 6.
  auto at = mine.cells.begin();
  CellsOf(theirs, [&](int64_t b, int64_t rows) {
    while (at != mine.cells.end() && at->bucket < b) merged.push_back(*at++);
    if (at != mine.cells.end() && at->bucket == b) {
      merged.push_back(Cell{at->bucket, at->rows + rows});
      ++at;
    } else {
      merged.push_back(Cell{static_cast<int32_t>(b), rows});
    }
  });
  // Our cells beyond their last bucket have not been visited by the walk.
  merged.insert(merged.end(), at, mine.cells.end());
  mine.cells = std::move(merged);
  Settle(mine);
}

// Both tallies must have the same bounds, and other must be a different object, because rows_ is
// moved from while pointers into other's rows are in use.
void CategoryBucketTally::Merge(const CategoryBucketTally& other, std::span<const int32_t> remap) {
  if (other.bounds_ != bounds_) throw std::invalid_argument("bucket counts of different columns");
  if (other.rows_.empty()) return;
  // Their rows under our ids come in any order: sorted, then merged with ours in one walk, so
  // that no row is inserted in the middle of the others.
  std::vector<std::pair<int32_t, const Row*>> theirs;
  theirs.reserve(other.rows_.size());
  for (const Row& row : other.rows_) {
    theirs.emplace_back(remap[static_cast<std::size_t>(row.id)], &row);
  }
  std::sort(theirs.begin(), theirs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Row> merged;
  merged.reserve(rows_.size() + theirs.size());
  auto mine = rows_.begin();
  for (const auto& [id, row] : theirs) {
    while (mine != rows_.end() && mine->id < id) merged.push_back(std::move(*mine++));
    // Several of their ids may map to one of ours. The second such row finds the id at the back of
    // merged and is added to it, so ids stay unique.
    if (merged.empty() || merged.back().id != id) {
      if (mine != rows_.end() && mine->id == id) {
        merged.push_back(std::move(*mine++));
      } else {
        // Starts empty; AddRow then fills it as dense or sparse, as from_bytes_ asks.
        merged.push_back(Row{id, {}, {}});
      }
    }
    AddRow(merged.back(), *row);
  }
  while (mine != rows_.end()) merged.push_back(std::move(*mine++));
  rows_ = std::move(merged);
}

void CategoryBucketTally::CheckMerge(const CategoryBucketTally& other,
                                     std::span<const int32_t> remap) const {
  if (other.bounds_ != bounds_) throw std::invalid_argument("bucket counts of different columns");
  // Walking their rows is enough, since a row of ours without a counterpart keeps its counts.
  for (const Row& row : other.rows_) {
    const int32_t mine = remap[static_cast<std::size_t>(row.id)];
    other.ForEachCell(row.id, [&](int64_t b, int64_t rows) { CheckSum(Count(mine, b), rows); });
  }
}

// ---------------------------------------------------------------------------------------------

const PairTally::Entry* PairTally::Side::Find(int32_t id) const {
  const auto at = RowAt(entries, id);
  return at != entries.end() && at->id == id ? &*at : nullptr;
}

// An id that was not met has 0 rows, which lets CheckMerge pass the result straight to CheckSum.
int64_t PairTally::Side::Rows(int32_t id) const {
  const Entry* entry = Find(id);
  return entry == nullptr ? 0 : entry->rows;
}

namespace {

// Both entries must be for the same id. Taking the minimum and maximum makes the order of
// combining irrelevant.
void Combine(PairTally::Entry& mine, const PairTally::Entry& theirs) {
  mine.rows += theirs.rows;
  mine.first = std::min(mine.first, theirs.first);
  mine.last = std::max(mine.last, theirs.last);
}

}  // namespace

// Merges entries sorted by id into the side, keeping one entry per id. The input may repeat an id,
// as two remapped ids can coincide: ids 2, 5 folded with 5, 5, 7 give 2, 5, 7.
void PairTally::Side::Fold(const std::vector<Entry>& sorted) {
  if (sorted.empty()) return;
  if (entries.empty() || entries.back().id < sorted.front().id) {
    // Values met for the first time: appended, as chunk after chunk brings them.
    for (const Entry& entry : sorted) {
      if (!entries.empty() && entries.back().id == entry.id) {
        Combine(entries.back(), entry);
      } else {
        entries.push_back(entry);
      }
    }
    return;
  }
  std::vector<Entry> merged;
  merged.reserve(entries.size() + sorted.size());
  auto mine = entries.begin();
  for (const Entry& entry : sorted) {
    while (mine != entries.end() && mine->id < entry.id) merged.push_back(*mine++);
    // Tested first because, for a repeated id, our own entry has already moved into merged.
    if (!merged.empty() && merged.back().id == entry.id) {
      Combine(merged.back(), entry);
    } else if (mine != entries.end() && mine->id == entry.id) {
      merged.push_back(*mine++);
      Combine(merged.back(), entry);
    } else {
      merged.push_back(entry);
    }
  }
  merged.insert(merged.end(), mine, entries.end());
  entries = std::move(merged);
}

// Adds a chunk's totals, per-value counts and joint counts. rank is the chunk's place in the order
// and decides which chunk's target positions a cell keeps.
void PairTally::Add(const PairCounts& chunk, ChunkRank rank, int64_t chunk_rows) {
  rows_ += chunk_rows;
  auto fold = [rank](Side& side, const std::vector<int64_t>& counts) {
    std::vector<Entry> met;
    for (std::size_t id = 0; id < counts.size(); ++id) {
      // Ids are visited in ascending order, so met is sorted as Fold requires. Zero counts are
      // values absent from this chunk.
      if (counts[id] != 0) met.push_back(Entry{static_cast<int32_t>(id), counts[id], rank, rank});
    }
    side.Fold(met);
  };
  fold(source_, chunk.source);
  fold(target_, chunk.target);
  for (std::size_t s = 0; s < chunk.joint.size(); ++s) {
    const auto& targets = chunk.joint[s];
    for (std::size_t position = 0; position < targets.size(); ++position) {
      const auto& [t, rows] = targets[position];
      Cell& cell = cells_[Key(static_cast<int32_t>(s), t)];
      cell.rows += rows;
      // The position comes from the latest chunk that has the pair, so adding an earlier chunk
      // late still adds its rows but leaves the position alone.
      if (rank >= cell.last) {
        cell.last = rank;
        cell.position = static_cast<int32_t>(position);
      }
    }
  }
}

// Rows add up, while last and position come from the newer cell. On equal ranks the smaller
// position wins, so the outcome does not depend on which cell came first.
void PairTally::SetCell(int32_t source, int32_t target, Cell cell) {
  Cell& mine = cells_[Key(source, target)];
  mine.rows += cell.rows;
  if (cell.last > mine.last || (cell.last == mine.last && cell.position < mine.position)) {
    mine.last = cell.last;
    mine.position = cell.position;
  }
}

void PairTally::Merge(const PairTally& other, std::span<const int32_t> source_remap,
                      std::span<const int32_t> target_remap) {
  rows_ += other.rows_;
  auto fold = [](Side& side, const Side& theirs, std::span<const int32_t> remap) {
    // Their values under our ids come in any order: sorted, then folded in one walk.
    std::vector<Entry> remapped = theirs.entries;
    for (Entry& entry : remapped) entry.id = remap[static_cast<std::size_t>(entry.id)];
    std::sort(remapped.begin(), remapped.end(),
              [](const Entry& a, const Entry& b) { return a.id < b.id; });
    side.Fold(remapped);
  };
  fold(source_, other.source_, source_remap);
  fold(target_, other.target_, target_remap);
  for (const auto& [key, cell] : other.cells_) {
    // The source is in the high 32 bits and the target in the low 32: a key with 3 above and 7
    // below gives s = 3 and t = 7.
    const auto s = static_cast<std::size_t>(key >> 32);
    const auto t = static_cast<std::size_t>(key & 0xffffffffu);
    SetCell(source_remap[s], target_remap[t], cell);
  }
}

// Tests the row total, then both sides, then the joint cells, and throws at the first sum that
// fails. Pairs not held here count as 0.
void PairTally::CheckMerge(const PairTally& other, std::span<const int32_t> source_remap,
                           std::span<const int32_t> target_remap) const {
  CheckSum(rows_, other.rows_);
  auto check = [](const Side& side, const Side& theirs, std::span<const int32_t> remap) {
    for (const Entry& entry : theirs.entries) {
      CheckSum(side.Rows(remap[static_cast<std::size_t>(entry.id)]), entry.rows);
    }
  };
  check(source_, other.source_, source_remap);
  check(target_, other.target_, target_remap);
  for (const auto& [key, cell] : other.cells_) {
    const auto found = cells_.find(Key(source_remap[static_cast<std::size_t>(key >> 32)],
                                       target_remap[static_cast<std::size_t>(key & 0xffffffffu)]));
    CheckSum(found == cells_.end() ? 0 : found->second.rows, cell.rows);
  }
}

// Groups the cells by source and orders the targets of each: latest chunk first, then position
// within that chunk. Targets last met in chunk 5 at positions 1 and 0 and in chunk 3 at 0 come out
// as 5/0, 5/1, 3/0.
PairTally::JointCells PairTally::Joint() const {
  JointCells joint;
  for (const auto& [key, cell] : cells_) {
    joint[static_cast<int32_t>(key >> 32)].emplace_back(static_cast<int32_t>(key & 0xffffffffu),
                                                        cell);
  }
  for (auto& [source, targets] : joint) {
    std::sort(targets.begin(), targets.end(), [](const auto& a, const auto& b) {
      if (a.second.last != b.second.last) return a.second.last > b.second.last;
      if (a.second.position != b.second.position) return a.second.position < b.second.position;
      // The target id settles remaining ties, so the result does not depend on the iteration order
      // of cells_.
      return a.first < b.first;
    });
  }
  return joint;
}

}  // namespace vk::native
