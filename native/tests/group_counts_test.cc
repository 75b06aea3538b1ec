/*
 * Checks how rows are counted against lists of value tests: one count per test, in the order of
 * the tests, and with labels one count for each pair of value test and label test. The inputs are
 * small enough to count by hand, and tests that match nothing still hold their place with a zero.
 */
#include "vk/native/group_counts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vk::native {
namespace {

const double kNaN = std::nan("");

// Both bounds of a range are inclusive, so the two rows of 10 count in each bin: 0, 5, 10, 10 and
// 10, 10, 15, 20. The 25 lies outside both.
TEST(GroupCountsTest, SharedBoundCountsInBothBinsAndNaNInNone) {
  const std::vector<double> values = {0, 5, 10, 10, 15, 20, 25, kNaN};
  const std::vector<ValueTest> bins = {ValueTest::Range(0, 10), ValueTest::Range(10, 20)};
  EXPECT_EQ(CountMatches(values, bins), (std::vector<int64_t>{4, 4}));
}

TEST(GroupCountsTest, EqualityNeverMatchesMissingValues) {
  const std::vector<double> values = {1, 2, 2, kNaN};
  const std::vector<ValueTest> tests = {ValueTest::Equal(2), ValueTest::Equal(kNaN),
                                        ValueTest::Never(), ValueTest::Range(3, 1)};
  EXPECT_EQ(CountMatches(values, tests), (std::vector<int64_t>{2, 0, 0, 0}));
}

TEST(GroupCountsTest, CountsValuesAgainstEveryLabelTest) {
  const std::vector<double> values = {1, 1, 2, 2, 2, 3};
  const std::vector<double> labels = {0, 1, 1, 1, 0, 1};
  const std::vector<ValueTest> value_tests = {ValueTest::Equal(1), ValueTest::Range(1, 2),
                                              ValueTest::Equal(4)};
  // An entry listed twice (as favourable and unfavourable) counts its rows twice.
  const std::vector<ValueTest> label_tests = {ValueTest::Equal(1), ValueTest::Range(0, 0),
                                              ValueTest::Equal(1)};
  const GroupCounts counts = CountGroupDistribution(values, value_tests, labels, label_tests);
  EXPECT_EQ(counts.value_rows, (std::vector<int64_t>{2, 5, 0}));
  // Counts are laid out by value test first, so value test v and label test l meet at v * 3 + l.
  // Range(1, 2) takes the first five rows, whose labels 0, 1, 1, 1, 0 give 3, 2, 3.
  EXPECT_EQ(counts.label_rows, (std::vector<int64_t>{1, 1, 1, 3, 2, 3, 0, 0, 0}));
}

TEST(GroupCountsTest, NoLabelTestsNeedNoLabels) {
  const std::vector<double> values = {1, 2};
  const std::vector<ValueTest> value_tests = {ValueTest::Equal(2)};
  const GroupCounts counts = CountGroupDistribution(values, value_tests, {}, {});
  EXPECT_EQ(counts.value_rows, (std::vector<int64_t>{1}));
  EXPECT_TRUE(counts.label_rows.empty());
}

TEST(GroupCountsTest, EmptyInputGivesZeros) {
  const std::vector<ValueTest> tests = {ValueTest::Range(0, 1)};
  EXPECT_EQ(CountMatches({}, tests), (std::vector<int64_t>{0}));
}

}  // namespace
}  // namespace vk::native
