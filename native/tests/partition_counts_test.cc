#include "vk/native/partition_counts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "tally_rows.h"

namespace vk::native {
namespace {

TEST(PartitionCountsTest, ArrowSlicesHonourOffsetAndValidity) {
  // Rows 1..4 of a column whose row 2 is null (bitmap 0b11111011).
  const int32_t indices[] = {0, 1, 7, 2, 0};
  const uint8_t validity[] = {0xfb};
  const std::vector<int32_t> remap = {5, -1, 6};
  std::vector<int32_t> codes = {9};
  AppendDictionaryCodes(indices, validity, 1, 4, remap, codes);
  EXPECT_EQ(codes, (std::vector<int32_t>{9, -1, -1, 6, 5}));

  const double values[] = {1.0, 2.0, 3.0};
  std::vector<double> out;
  AppendDoubles(values, validity, 1, 2, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], 2.0);
  EXPECT_TRUE(std::isnan(out[1]));
  out.clear();
  AppendDoubles(values, nullptr, 0, 3, out);
  EXPECT_EQ(out, (std::vector<double>{1.0, 2.0, 3.0}));
}

TEST(PartitionCountsTest, FirstSeenKeepsTheEarliestRankWhateverTheMergeOrder) {
  FirstSeen late;
  late.Add(std::vector<int32_t>{1, 0}, MakeChunkRank(2, 0));
  FirstSeen early;
  early.Add(std::vector<int32_t>{0}, MakeChunkRank(0, 3));
  early.Add(std::vector<int32_t>{2, 0}, MakeChunkRank(0, 4));
  const std::vector<int32_t> same = {0, 1, 2};
  FirstSeen a = late;
  a.Merge(early, same);
  FirstSeen b = early;
  b.Merge(late, same);
  EXPECT_EQ(a.Ordered(), (std::vector<int32_t>{0, 2, 1}));
  EXPECT_EQ(b.Ordered(), a.Ordered());
}

TEST(PartitionCountsTest, PairCellsOrderByTheirLastChunkThenPosition) {
  // Chunk 0: source 0 with targets 1 (3 rows) and 0 (1 row); chunk 1: source 0 with target 0.
  // PairCounts{source rows, target rows, joint}
  const PairCounts first{{4}, {1, 3}, {{{1, 3}, {0, 1}}}};
  const PairCounts second{{2}, {2, 0}, {{{0, 2}}}};
  PairTally in_order;
  in_order.Add(first, MakeChunkRank(0, 0), 4);
  in_order.Add(second, MakeChunkRank(0, 1), 2);
  // The same chunks counted by two partitions, merged the other way round, with other ids.
  PairTally earlier;
  earlier.Add(first, MakeChunkRank(0, 0), 4);
  const PairCounts second_swapped{{2}, {0, 2}, {{{1, 2}}}};
  PairTally later;
  later.Add(second_swapped, MakeChunkRank(1, 0), 2);
  later.Merge(earlier, std::vector<int32_t>{0}, std::vector<int32_t>{1, 0});

  const auto joint = in_order.Joint();
  ASSERT_EQ(joint.size(), 1u);
  ASSERT_EQ(joint.at(0).size(), 2u);
  EXPECT_EQ(joint.at(0)[0].first, 0);  // met in the last chunk
  EXPECT_EQ(joint.at(0)[0].second.rows, 3);
  EXPECT_EQ(joint.at(0)[1].first, 1);
  EXPECT_EQ(in_order.rows(), 6);
  EXPECT_EQ(LastOf(in_order.target()),
            (std::vector<ChunkRank>{MakeChunkRank(0, 1), MakeChunkRank(0, 0)}));

  const auto merged = later.Joint();
  ASSERT_EQ(merged.at(0).size(), 2u);
  EXPECT_EQ(merged.at(0)[0].first, 1);  // target 0 of the first tally is id 1 here
  EXPECT_EQ(merged.at(0)[0].second.rows, 3);
  EXPECT_EQ(merged.at(0)[1].first, 0);
  EXPECT_EQ(merged.at(0)[1].second.rows, 3);
  EXPECT_EQ(FirstOf(later.source()), std::vector<ChunkRank>{MakeChunkRank(0, 0)});
  EXPECT_EQ(later.rows(), 6);
}

TEST(PartitionCountsTest, CategoryBucketsKeepOnlyBucketsWithBounds) {
  // Bucket 3 is the one kept for invalid values of 3 bounds; -0.5 and 2.5 count by whole part.
  const double kNaN = std::nan("");
  const std::vector<double> indices = {0.0, 2.5, 3.0, kNaN, -0.5, 2.0, 7.0, -1.0};
  const std::vector<int32_t> numbers = BucketNumbers(indices, 3);
  EXPECT_EQ(numbers, (std::vector<int32_t>{0, 2, -1, -1, 0, 2, -1, -1}));
  const std::vector<int32_t> codes = {1, 1, 1, 1, 0, -1, 2, 1};
  const std::vector<uint8_t> wanted = {0, 1, 1};
  CategoryBucketTally tally(3);
  tally.AddChunk(RankWantedRows(codes, wanted), numbers);
  EXPECT_EQ(RowOf(tally, 1), (std::vector<int64_t>{1, 0, 1}));
  // A category present without a bucket with bounds keeps an empty row of zeros.
  EXPECT_EQ(RowOf(tally, 2), (std::vector<int64_t>{0, 0, 0}));
  EXPECT_FALSE(tally.Holds(0));
  CategoryBucketTally other(3);
  other.Add(0, 2, 5);
  tally.Merge(other, std::vector<int32_t>{1});
  EXPECT_EQ(tally.Count(1, 2), 6);
}

// Chunk after chunk, the tally holds what counting every row on its own gives: rows of
// unwanted or null categories and rows without a bucket with bounds count nowhere, and every
// wanted category met has a row.
TEST(PartitionCountsTest, ChunksAddUpToTheRowsCountedOneByOne) {
  std::mt19937 random(5);
  for (const int64_t bounds : {int64_t{1}, int64_t{7}, int64_t{37}, int64_t{300}}) {
    const int32_t codes = 9;
    const std::vector<uint8_t> wanted = {1, 0, 1, 1, 1, 0, 1, 1, 1};
    CategoryBucketTally tally(bounds);
    std::vector<std::vector<int64_t>> expected(codes);
    std::vector<uint8_t> met(codes, 0);
    for (int chunk = 0; chunk < 4; ++chunk) {
      std::vector<int32_t> rows;
      std::vector<int32_t> numbers;
      // The last chunk holds a few categories only, so that most buckets stay empty in it.
      const int32_t spread = chunk == 3 ? 2 : codes;
      for (int i = 0; i < 500; ++i) {
        rows.push_back(random() % 12 == 0 ? -1 : static_cast<int32_t>(random() % spread));
        const auto number = static_cast<int64_t>(random() % (bounds + 2)) - 1;
        numbers.push_back(number >= bounds ? -1 : static_cast<int32_t>(number));
      }
      tally.AddChunk(RankWantedRows(rows, wanted), numbers);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const int32_t code = rows[i];
        if (code < 0 || wanted[code] == 0) continue;
        met[code] = 1;
        expected[code].resize(static_cast<std::size_t>(bounds), 0);
        if (numbers[i] >= 0) ++expected[code][numbers[i]];
      }
    }
    for (int32_t code = 0; code < codes; ++code) {
      const std::vector<int64_t> counted = RowOf(tally, code);
      EXPECT_EQ(counted, expected[code]) << "bounds " << bounds << ", code " << code;
      EXPECT_EQ(!counted.empty(), met[code] != 0);
    }
  }
}

// Tallies counted together, whatever their number and bounds, hold what each counted alone
// holds.
TEST(PartitionCountsTest, TalliesCountedTogetherMatchThoseCountedAlone) {
  std::mt19937 random(3);
  const std::vector<int64_t> bounds = {5, 0, 40, 1, 9, 300, 2};
  const std::vector<uint8_t> wanted = {1, 1, 0, 1, 1, 1};
  std::vector<CategoryBucketTally> alone;
  std::vector<CategoryBucketTally> together;
  for (int64_t b : bounds) {
    alone.emplace_back(b);
    together.emplace_back(b);
  }
  for (int chunk = 0; chunk < 3; ++chunk) {
    std::vector<int32_t> codes;
    for (int i = 0; i < 400; ++i) {
      codes.push_back(random() % 9 == 0 ? -1 : static_cast<int32_t>(random() % wanted.size()));
    }
    const WantedRows rows = RankWantedRows(codes, wanted);
    std::vector<std::vector<int32_t>> numbers(bounds.size());
    for (std::size_t k = 0; k < bounds.size(); ++k) {
      for (int i = 0; i < 400; ++i) {
        const auto number = static_cast<int64_t>(random() % (bounds[k] + 2)) - 1;
        numbers[k].push_back(number >= bounds[k] ? -1 : static_cast<int32_t>(number));
      }
      alone[k].AddChunk(rows, numbers[k]);
    }
    std::vector<CategoryBucketTally*> tallies;
    std::vector<std::span<const int32_t>> spans;
    for (std::size_t k = 0; k < bounds.size(); ++k) {
      tallies.push_back(&together[k]);
      spans.emplace_back(numbers[k]);
    }
    CategoryBucketTally::AddChunks(rows, tallies, spans);
  }
  for (std::size_t k = 0; k < bounds.size(); ++k) {
    ASSERT_EQ(together[k].held(), alone[k].held()) << "tally " << k;
    for (int32_t id = 0; id < static_cast<int32_t>(wanted.size()); ++id) {
      EXPECT_EQ(RowOf(together[k], id), RowOf(alone[k], id)) << "tally " << k << ", id " << id;
    }
  }
}

}  // namespace
}  // namespace vk::native
