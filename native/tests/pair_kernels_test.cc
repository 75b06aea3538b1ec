#include "vk/native/pair_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace vk::native {
namespace {

// Rows coded as (source, target) pairs repeated `times` times.
void AddRows(std::vector<int32_t> &sources, std::vector<int32_t> &targets, int32_t s, int32_t t,
             int times) {
  for (int i = 0; i < times; ++i) {
    sources.push_back(s);
    targets.push_back(t);
  }
}

TEST(FindRarePairsTest, ExpectedCountTruncatesTheDoubleProduct) {
  // 1000 rows (supports are counts / 1000). Source 0 counted 100 times, source 1 175 times, source
  // 2 725 times; target 0 400 times, target 1 600 times. E(0, 0) = 4, E(1, 0) = 6 (the product lies
  // just below 7).
  std::vector<int32_t> s, t;
  AddRows(s, t, 0, 0, 3);  // observed 3 < 4: rare
  AddRows(s, t, 0, 1, 97);
  AddRows(s, t, 1, 0, 6);  // observed 6, not below E = 6
  AddRows(s, t, 1, 1, 169);
  AddRows(s, t, 2, 0, 391);
  AddRows(s, t, 2, 1, 334);
  const std::vector<double> sc{0.1, 0.175, 0.725}, tc{0.4, 0.6};
  RarePairs got = FindRarePairs(s, t, sc, tc, 1000, 0.1, 2, 20);
  ASSERT_EQ(got.sources, std::vector<int32_t>{0});
  EXPECT_EQ(got.offsets, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(got.targets, std::vector<int32_t>{0});

  // One more joint row for (0, 0) reaches E and is no longer rare.
  s[3] = 0;
  t[3] = 0;
  got = FindRarePairs(s, t, sc, tc, 1000, 0.1, 2, 20);
  EXPECT_TRUE(got.sources.empty());
}

TEST(FindRarePairsTest, NullTargetsAndUnseenPairsCountAsZero) {
  // Source 1 only ever has a null target: every target whose E lies in (2,
  // upper) is rare for it. Source 2 is counted but has no row, so it is never
  // examined.
  std::vector<int32_t> s, t;
  AddRows(s, t, 0, 0, 300);
  AddRows(s, t, 0, 1, 300);
  AddRows(s, t, 0, 2, 300);
  AddRows(s, t, 1, -1, 100);
  const std::vector<double> sc{0.9, 0.1, 0.1}, tc{0.3, 0.3, 0.3};
  RarePairs got = FindRarePairs(s, t, sc, tc, 1000, 0.1, 2, 20);
  ASSERT_EQ(got.sources, std::vector<int32_t>{1});
  EXPECT_EQ(got.targets, (std::vector<int32_t>{0, 1, 2}));
}

TEST(FindRarePairsTest, EmptyInputsGiveNothing) {
  EXPECT_TRUE(FindRarePairs({}, {}, {}, {}, 0, 0.1, 2, 0).sources.empty());
  const std::vector<int32_t> s{0}, t{0};
  const std::vector<double> c{1};
  EXPECT_TRUE(FindRarePairs(s, t, c, c, 0, 0.1, 2, 0).sources.empty());
}

TEST(MarkPairRowsTest, MarksExactlyTheListedPairs) {
  // Distinct values: sources {a, b, c} -> slots {0, 1, -1}; targets {x, y} ->
  // slots {0, 1}.
  const std::vector<int64_t> src{0, 1, 2, 0, 1, -1};
  const std::vector<int64_t> tgt{1, 1, 1, 0, 0, 1};
  const std::vector<int32_t> src_slots{0, 1, -1}, tgt_slots{0, 1};
  const std::vector<int32_t> pair_s{0, 1, 0}, pair_t{1, 0, 1};
  EXPECT_EQ(MarkPairRows(src, tgt, src_slots, tgt_slots, pair_s, pair_t),
            (std::vector<uint8_t>{1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(MarkPairRows(src, tgt, src_slots, tgt_slots, {}, {}), (std::vector<uint8_t>(6, 0)));
}

TEST(MarkPairRowsTest, ManySlotsGiveTheSameMarks) {
  // Slots beyond the dense table's size take the sorted-key path.
  const std::vector<int64_t> src{0, 1, 2, 0};
  const std::vector<int64_t> tgt{0, 1, 0, 1};
  const std::vector<int32_t> src_slots{4999, 7, 4999}, tgt_slots{4998, 3};
  const std::vector<int32_t> pair_s{4999, 7, 0}, pair_t{4998, 4998, 0};
  EXPECT_EQ(MarkPairRows(src, tgt, src_slots, tgt_slots, pair_s, pair_t),
            (std::vector<uint8_t>{1, 0, 1, 0}));
}

TEST(MarkOutsideIntervalsTest, StrictBoundsAnyIntervalAndNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Category 0: [0, 10]; category 1: [0, 10] and [5, 6]; category 2: no
  // interval; category 3: a NaN bound, never marks.
  const std::vector<int64_t> offsets{0, 1, 3, 3, 4};
  const std::vector<double> lower{0, 0, 5, nan}, upper{10, 10, 6, nan};
  const std::vector<int64_t> codes{0, 0, 0, 1, 1, 2, 3, -1, 0};
  const std::vector<double> values{0, 10, 10.5, 5.5, 7, 1e9, 1e9, 1e9, nan};
  EXPECT_EQ(MarkOutsideIntervals(codes, values, offsets, lower, upper),
            (std::vector<uint8_t>{0, 0, 1, 0, 1, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace vk::native
