#include "vk/native/chunk_counts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace vk::native {
namespace {

const double kNaN = std::nan("");

using Counts = std::vector<std::pair<int32_t, int64_t>>;

TEST(ChunkCountsTest, BucketCodesOfWholeIndicesAscendingWithoutNaN) {
  const std::vector<double> values = {3, 1, kNaN, 3, 0, -0.0};
  const BucketCodes codes = CodeBuckets(values);
  EXPECT_EQ(codes.values, (std::vector<double>{0, 1, 3}));
  EXPECT_EQ(codes.counts, (std::vector<int64_t>{2, 1, 2}));
  EXPECT_EQ(codes.ids, (std::vector<int32_t>{2, 1, -1, 2, 0, 0}));
}

TEST(ChunkCountsTest, BucketCodesOfOtherNumbersSortThem) {
  const std::vector<double> values = {2.5, -1, 1e20, kNaN, 2.5, 70000};
  const BucketCodes codes = CodeBuckets(values);
  EXPECT_EQ(codes.values, (std::vector<double>{-1, 2.5, 70000, 1e20}));
  EXPECT_EQ(codes.counts, (std::vector<int64_t>{1, 2, 1, 1}));
  EXPECT_EQ(codes.ids, (std::vector<int32_t>{1, 0, 3, -1, 1, 2}));
}

TEST(ChunkCountsTest, EmptyOrAllNaNColumnHasNoBuckets) {
  EXPECT_TRUE(CodeBuckets({}).values.empty());
  const std::vector<double> nans = {kNaN, kNaN};
  const BucketCodes codes = CodeBuckets(nans);
  EXPECT_TRUE(codes.values.empty());
  EXPECT_EQ(codes.ids, (std::vector<int32_t>{-1, -1}));
}

TEST(ChunkCountsTest, BucketsPerWantedCategoryInFirstRowOrder) {
  // Categories 0..3; 1 is not wanted, 3 is wanted but absent, 2 has no bucketed row.
  const std::vector<int32_t> cats = {2, 0, 1, 0, -1, 0, 2};
  const std::vector<double> values = {kNaN, 5, 5, 1, 1, 5, kNaN};
  const BucketCodes buckets = CodeBuckets(values);
  const std::vector<uint8_t> wanted = {1, 0, 1, 1};
  const std::vector<CategoryBuckets> out = CountBucketsPerCategory(cats, buckets, wanted);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].code, 2);
  EXPECT_TRUE(out[0].counts.empty());
  EXPECT_EQ(out[1].code, 0);
  EXPECT_EQ(out[1].counts, (Counts{{0, 1}, {1, 2}}));  // ids of buckets 1 and 5
}

TEST(ChunkCountsTest, ManyCategoriesAndBucketsUseTheSparseTable) {
  std::vector<int32_t> cats;
  std::vector<double> values;
  for (int32_t i = 0; i < 300; ++i) {
    cats.push_back(i);
    values.push_back(static_cast<double>(i));
    cats.push_back(i);
    values.push_back(static_cast<double>(i));
  }
  const BucketCodes buckets = CodeBuckets(values);
  const std::vector<uint8_t> wanted(300, 1);
  const std::vector<CategoryBuckets> out = CountBucketsPerCategory(cats, buckets, wanted);
  ASSERT_EQ(out.size(), 300u);
  for (int32_t i = 0; i < 300; ++i) {
    EXPECT_EQ(out[i].code, i);
    EXPECT_EQ(out[i].counts, (Counts{{i, 2}}));
  }
}

TEST(ChunkCountsTest, PairCountsLeaveNullsOutAndOrderTargetsByRows) {
  const std::vector<int32_t> source = {0, 0, 0, 1, 0, -1, 1, 2, 0};
  const std::vector<int32_t> target = {1, 0, 0, 0, 1, 1, -1, -1, 2};
  const PairCounts counts = CountPairs(source, target, 3, 3);
  EXPECT_EQ(counts.source, (std::vector<int64_t>{5, 2, 1}));
  EXPECT_EQ(counts.target, (std::vector<int64_t>{3, 3, 1}));
  // Targets 1 and 0 tie on two rows: 1 came first.
  EXPECT_EQ(counts.joint[0], (Counts{{1, 2}, {0, 2}, {2, 1}}));
  EXPECT_EQ(counts.joint[1], (Counts{{0, 1}}));
  EXPECT_TRUE(counts.joint[2].empty());
}

TEST(ChunkCountsTest, PairCountsOfManyCodesMatchTheDenseOnes) {
  std::vector<int32_t> source;
  std::vector<int32_t> target;
  for (int32_t i = 0; i < 5000; ++i) {
    source.push_back(i % 2500);
    target.push_back((i * 7) % 3000);
  }
  const PairCounts counts = CountPairs(source, target, 2500, 3000);
  for (int32_t s = 0; s < 2500; ++s) {
    EXPECT_EQ(counts.source[s], 2);
    EXPECT_EQ(counts.joint[s], (Counts{{(s * 7) % 3000, 1}, {((s + 2500) * 7) % 3000, 1}}));
  }
}

}  // namespace
}  // namespace vk::native
