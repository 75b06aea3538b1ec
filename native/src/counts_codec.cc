#include "vk/native/counts_codec.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace vk::native {

namespace {

constexpr uint64_t kMaxCount = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
// Whole bucket indices below this are written as varints; others as their eight bytes.
constexpr double kWholeIndexLimit = 4503599627370496.0;  // 2^52

void Expect(bool ok) {
  if (!ok) throw MalformedCounts();
}

}  // namespace

void CountsWriter::Varint(uint64_t value) {
  while (value >= 0x80) {
    out_.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<uint8_t>(value));
}

void CountsWriter::Signed(int64_t value) {
  Varint((static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63));
}

void CountsWriter::Fixed64(uint64_t value) {
  for (int k = 0; k < 8; ++k) out_.push_back(static_cast<uint8_t>(value >> (8 * k)));
}

void CountsWriter::Double(double value) { Fixed64(std::bit_cast<uint64_t>(value)); }

void CountsWriter::Bytes(std::span<const uint8_t> bytes) {
  Varint(bytes.size());
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

std::span<const uint8_t> CountsReader::Take(std::size_t size) {
  Expect(size <= in_.size() - at_);
  auto taken = in_.subspan(at_, size);
  at_ += size;
  return taken;
}

uint64_t CountsReader::Varint() {
  uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    const uint8_t byte = Take(1)[0];
    // The tenth byte holds the top bit only.
    Expect(shift < 63 || byte <= 1);
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  throw MalformedCounts();
}

int64_t CountsReader::Signed() {
  const uint64_t zigzag = Varint();
  return static_cast<int64_t>(zigzag >> 1) ^ -static_cast<int64_t>(zigzag & 1);
}

uint64_t CountsReader::Fixed64() {
  const auto bytes = Take(8);
  uint64_t value = 0;
  for (int k = 0; k < 8; ++k) value |= static_cast<uint64_t>(bytes[k]) << (8 * k);
  return value;
}

double CountsReader::Double() { return std::bit_cast<double>(Fixed64()); }

std::span<const uint8_t> CountsReader::Bytes() {
  const uint64_t size = Varint();
  Expect(size <= in_.size() - at_);
  return Take(static_cast<std::size_t>(size));
}

int64_t CountsReader::Count() {
  const uint64_t value = Varint();
  Expect(value <= kMaxCount);
  return static_cast<int64_t>(value);
}

uint64_t CountsReader::Below(uint64_t limit) {
  const uint64_t value = Varint();
  Expect(value < limit);
  return value;
}

void CountsReader::ExpectDone() const { Expect(done()); }

uint64_t Fingerprint(std::string_view text) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// ---------------------------------------------------------------------------------------------
// Bucket indices ascending, each once: a whole one as 2 * index, any other as 1 and its bytes.

void WriteBucketTally(CountsWriter& out, const BucketTally& tally) {
  const auto entries = tally.Ascending();
  out.Varint(entries.size());
  for (const auto& [index, rows] : entries) {
    if (index >= 0.0 && index < kWholeIndexLimit && std::trunc(index) == index) {
      out.Varint(static_cast<uint64_t>(index) * 2);
    } else {
      out.Varint(1);
      out.Double(index);
    }
    out.Varint(static_cast<uint64_t>(rows));
  }
}

BucketTally ReadBucketTally(CountsReader& in) {
  const uint64_t size = in.Varint();
  BucketTally tally;
  double previous = -std::numeric_limits<double>::infinity();
  for (uint64_t k = 0; k < size; ++k) {
    const uint64_t tag = in.Varint();
    double index = 0.0;
    if (tag == 1) {
      index = in.Double();
    } else {
      Expect(tag % 2 == 0 && tag / 2 < static_cast<uint64_t>(kWholeIndexLimit));
      index = static_cast<double>(tag / 2);
    }
    // Strictly ascending: no NaN, no index twice, no -0.0 beside 0.0.
    Expect(!std::isnan(index) && (k == 0 || index > previous));
    Expect(!(index == 0.0 && std::signbit(index)));
    previous = index;
    tally.Add(index, in.Count());
  }
  return tally;
}

// ---------------------------------------------------------------------------------------------
// Ranked ids ascending, as gaps from the previous one.

void WriteFirstSeen(CountsWriter& out, const FirstSeen& first) {
  const auto& ranks = first.ranks();
  std::size_t ranked = 0;
  for (const auto& rank : ranks) ranked += rank.chunk != kNoFirstChunk ? 1 : 0;
  out.Varint(ranked);
  uint64_t next = 0;
  for (std::size_t id = 0; id < ranks.size(); ++id) {
    if (ranks[id].chunk == kNoFirstChunk) continue;
    out.Varint(id - next);
    next = id + 1;
    out.Varint(static_cast<uint64_t>(ranks[id].chunk));
    out.Varint(static_cast<uint32_t>(ranks[id].position));
  }
}

FirstSeen ReadFirstSeen(CountsReader& in, std::size_t ids) {
  const uint64_t ranked = in.Below(ids + 1);
  FirstSeen first;
  uint64_t next = 0;
  for (uint64_t k = 0; k < ranked; ++k) {
    const uint64_t id = next + in.Below(ids - next);
    next = id + 1;
    const int64_t chunk = in.Count();
    Expect(IsChunkRank(chunk));
    // A place among the categories of one chunk.
    const auto position = static_cast<int32_t>(in.Below(ids));
    first.Set(static_cast<int32_t>(id), {chunk, position});
  }
  return first;
}

// ---------------------------------------------------------------------------------------------
// Its bounds, then each category that has a row: the id's gap, then the row's filled cells as
// (gap from the previous filled bucket, rows).

void WriteCategoryBucketTally(CountsWriter& out, const CategoryBucketTally& tally) {
  out.Varint(static_cast<uint64_t>(tally.bounds()));
  out.Varint(tally.held());
  uint64_t next = 0;
  tally.ForEachRow([&](int32_t category) {
    const auto id = static_cast<uint64_t>(category);
    out.Varint(id - next);
    next = id + 1;
    out.Varint(tally.Filled(category));
    uint64_t bucket = 0;
    tally.ForEachCell(category, [&](int64_t b, int64_t count) {
      out.Varint(static_cast<uint64_t>(b) - bucket);
      bucket = static_cast<uint64_t>(b) + 1;
      out.Varint(static_cast<uint64_t>(count));
    });
  });
}

CategoryBucketTally ReadCategoryBucketTally(CountsReader& in, std::size_t ids) {
  const auto bounds = static_cast<int64_t>(in.Below(uint64_t{1} << 31));
  // Bounds read from bytes: rows take what their cells need, whatever bounds they claim.
  CategoryBucketTally tally = CategoryBucketTally::FromBytes(bounds);
  // Only a tally with bounds holds rows.
  const uint64_t rows = in.Below(bounds > 0 ? ids + 1 : 1);
  std::vector<std::pair<int64_t, int64_t>> cells;
  uint64_t next = 0;
  for (uint64_t k = 0; k < rows; ++k) {
    const uint64_t id = next + in.Below(ids - next);
    next = id + 1;
    const uint64_t filled = in.Below(static_cast<uint64_t>(bounds) + 1);
    // Each cell takes two bytes at least.
    Expect(filled <= in.remaining() / 2);
    cells.clear();
    cells.reserve(filled);
    uint64_t bucket = 0;
    for (uint64_t c = 0; c < filled; ++c) {
      const uint64_t b = bucket + in.Below(static_cast<uint64_t>(bounds) - bucket);
      bucket = b + 1;
      const int64_t count = in.Count();
      Expect(count != 0);
      cells.emplace_back(static_cast<int64_t>(b), count);
    }
    // A category met without a counted row still has its (empty) row.
    tally.SetCells(static_cast<int32_t>(id), cells);
  }
  return tally;
}

// ---------------------------------------------------------------------------------------------
// Its rows; per side the ids that occurred with their rows and chunks; then the combinations in
// ascending order of (source, target) as gaps of their key.

namespace {

void WriteSide(CountsWriter& out, const PairTally::Side& side) {
  out.Varint(side.entries.size());
  uint64_t next = 0;
  for (const PairTally::Entry& entry : side.entries) {
    const auto id = static_cast<uint64_t>(entry.id);
    out.Varint(id - next);
    next = id + 1;
    out.Varint(static_cast<uint64_t>(entry.rows));
    out.Signed(entry.first);
    out.Signed(entry.last);
  }
}

void ReadSide(CountsReader& in, PairTally::Side& side, std::size_t ids) {
  const uint64_t held = in.Below(ids + 1);
  // Each entry takes four bytes at least.
  Expect(held <= in.remaining() / 4);
  side.entries.reserve(held);
  uint64_t next = 0;
  for (uint64_t k = 0; k < held; ++k) {
    const uint64_t id = next + in.Below(ids - next);
    next = id + 1;
    PairTally::Entry entry;
    entry.id = static_cast<int32_t>(id);
    entry.rows = in.Count();
    entry.first = in.Signed();
    entry.last = in.Signed();
    // A value that occurred was met in chunks, the first no later than the last.
    Expect(entry.rows != 0 && IsChunkRank(entry.first) && IsChunkRank(entry.last) &&
           entry.first <= entry.last);
    side.entries.push_back(entry);
  }
}

}  // namespace

void WritePairTally(CountsWriter& out, const PairTally& tally) {
  out.Varint(static_cast<uint64_t>(tally.rows()));
  WriteSide(out, tally.source());
  WriteSide(out, tally.target());
  std::vector<std::pair<uint64_t, PairTally::Cell>> cells(tally.cells().begin(),
                                                          tally.cells().end());
  std::sort(cells.begin(), cells.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  out.Varint(cells.size());
  uint64_t next = 0;
  for (const auto& [key, cell] : cells) {
    out.Varint(key - next);
    next = key + 1;
    out.Varint(static_cast<uint64_t>(cell.rows));
    out.Signed(cell.last);
    out.Varint(static_cast<uint32_t>(cell.position));
  }
}

PairTally ReadPairTally(CountsReader& in, std::size_t source_ids, std::size_t target_ids) {
  PairTally tally;
  tally.SetRows(in.Count());
  ReadSide(in, tally.mutable_source(), source_ids);
  ReadSide(in, tally.mutable_target(), target_ids);
  const uint64_t cells = in.Varint();
  // Each cell takes four bytes at least.
  Expect(cells <= in.remaining() / 4);
  tally.ReserveCells(static_cast<std::size_t>(cells));
  // Cells come by ascending source: the source's entry is found by walking the side once.
  const auto& sources = tally.source().entries;
  auto held_source = sources.begin();
  uint64_t next = 0;
  for (uint64_t k = 0; k < cells; ++k) {
    const uint64_t gap = in.Varint();
    Expect(gap <= std::numeric_limits<uint64_t>::max() - next);
    const uint64_t key = next + gap;
    Expect(key != std::numeric_limits<uint64_t>::max());
    next = key + 1;
    const uint64_t source = key >> 32;
    const uint64_t target = key & 0xffffffffu;
    // A combination of values that occurred, met in a chunk, at a place among the targets.
    Expect(source < source_ids && target < target_ids);
    while (held_source != sources.end() && static_cast<uint64_t>(held_source->id) < source) {
      ++held_source;
    }
    Expect(held_source != sources.end() && static_cast<uint64_t>(held_source->id) == source &&
           tally.target().Find(static_cast<int32_t>(target)) != nullptr);
    PairTally::Cell cell;
    cell.rows = in.Count();
    cell.last = in.Signed();
    cell.position = static_cast<int32_t>(in.Below(target_ids));
    Expect(cell.rows != 0 && IsChunkRank(cell.last));
    tally.SetCell(static_cast<int32_t>(source), static_cast<int32_t>(target), cell);
  }
  return tally;
}

}  // namespace vk::native
