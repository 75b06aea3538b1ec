#include "vk/native/bound_checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace vk::native {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kBig = (std::int64_t{1} << 53) + 1;  // not representable as a double

TEST(KindsABoundTest, IntegersCompareExactlyWithPlainFloatsOnly) {
  const double rounded = static_cast<double>(kBig);  // 2^53
  EXPECT_TRUE(IsGreater(kBig, Bound::ExactReal(rounded)));
  EXPECT_FALSE(IsGreater(kBig, Bound::NumpyReal(rounded)));
  EXPECT_FALSE(IsLess(kBig, Bound::ExactReal(rounded)));
  EXPECT_TRUE(IsLess(std::int64_t{1}, Bound::ExactReal(1.5)));
  EXPECT_FALSE(IsLess(std::int64_t{2}, Bound::ExactReal(1.5)));
  EXPECT_TRUE(IsLess(std::numeric_limits<std::int64_t>::max(), Bound::ExactReal(1e19)));
  EXPECT_TRUE(IsGreater(std::numeric_limits<std::int64_t>::min(), Bound::ExactReal(-1e19)));
  EXPECT_FALSE(IsLess(std::int64_t{0}, Bound::ExactReal(kNaN)));
  EXPECT_FALSE(IsGreater(std::int64_t{0}, Bound::ExactReal(kNaN)));
  EXPECT_TRUE(IsLess(std::int64_t{0}, Bound::ExactReal(INFINITY)));
}

TEST(KindsABoundTest, FloatsAgainstIntegerBounds) {
  const double rounded = static_cast<double>(kBig);
  EXPECT_TRUE(IsLess(rounded, Bound::ExactInteger(kBig)));
  EXPECT_FALSE(IsLess(rounded, Bound::NumpyInteger(kBig)));
  EXPECT_FALSE(IsLess(kNaN, Bound::ExactInteger(0)));
  EXPECT_FALSE(IsGreater(kNaN, Bound::ExactInteger(0)));
  EXPECT_TRUE(IsGreater(0.5, Bound::ExactInteger(0)));
}

TEST(KindsALookupTest, CodesFollowNumericEquality) {
  const std::vector<double> keys{1.0, 0.0, kNaN, 1.0};
  const std::vector<double> values{-0.0, 1.0, kNaN, 2.0};
  EXPECT_EQ(LookupCodes(values, keys), (std::vector<std::int32_t>{1, 0, -1, -1}));
  const std::vector<std::int64_t> int_keys{7, 3};
  const std::vector<std::int64_t> int_values{3, 4, 7};
  EXPECT_EQ(LookupCodes(int_values, int_keys), (std::vector<std::int32_t>{1, -1, 0}));
  // Narrow keys (read by offset) and keys spread wide (hashed), each key's first code kept, with
  // values past either end of int64.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::int64_t> extremes{kMin, -1, 0, 5, 6, kMax};
  EXPECT_EQ(LookupCodes(extremes, std::vector<std::int64_t>{5, -1, 5}),
            (std::vector<std::int32_t>{-1, 1, -1, 0, -1, -1}));
  EXPECT_EQ(LookupCodes(extremes, std::vector<std::int64_t>{kMax, kMin, 5, kMax}),
            (std::vector<std::int32_t>{1, -1, -1, 2, -1, 0}));
  // Doubles likewise: whole keys in a band, and keys that are not.
  const double kInf = std::numeric_limits<double>::infinity();
  const std::vector<double> reals{-0.0, 0.0, 0.5, 2.0, 2.0000000000000004, -kInf, kInf, kNaN, -3.0};
  EXPECT_EQ(LookupCodes(reals, std::vector<double>{2.0, 0.0, kNaN, -3.0, 2.0}),
            (std::vector<std::int32_t>{1, 1, -1, 0, -1, -1, -1, -1, 3}));
  EXPECT_EQ(LookupCodes(reals, std::vector<double>{2.0, 0.0, 0.5, -3.0, kInf}),
            (std::vector<std::int32_t>{1, 1, 2, 0, -1, -1, 4, -1, 3}));
  EXPECT_EQ(LookupCodes(reals, std::vector<double>{kNaN}), std::vector<std::int32_t>(9, -1));
  // Values at a band's edges, where an offset rounds onto the band or leaves it: just under its
  // low end, between two keys, just past its high end, an offset of 2^52 and more, a subnormal.
  const double kSub = std::numeric_limits<double>::denorm_min();
  const std::vector<double> edges{-10.0, -10.25, -10.5, -11.0, -9.5, -9.0, -5.0, -5.000000000000001,
                                  10.0, 10.5, 11.0, 4503599627370486.0, 9007199254740982.0,
                                  -4503599627370506.0, kSub, -kSub, 1e300, -1e300};
  EXPECT_EQ(LookupCodes(edges, std::vector<double>{-10.0, -5.0, 0.0, 10.0}),
            (std::vector<std::int32_t>{0, -1, -1, -1, -1, -1, 1, -1, 3, -1, -1, -1, -1, -1, -1, -1,
                                       -1, -1}));
}

TEST(KindsAKeyBandsTest, RowViolatesWhenOutsideEveryBandOfAnyOfItsKeys) {
  const std::vector<KeyBands> keys{
      {0,
       {{Bound::ExactInteger(0), Bound::ExactInteger(10)},
        {Bound::ExactInteger(20), Bound::ExactInteger(30)}}},
      {1, {}},
      // A second key of group 0 that admits only 25.
      {0, {{Bound::ExactInteger(25), Bound::ExactInteger(25)}}},
  };
  const std::vector<std::int32_t> codes{0, 0, 0, 1, -1, 2};
  const std::vector<std::int64_t> values{5, 25, 15, 5, 1000, 1000};
  EXPECT_EQ(OutsideKeyBands(codes, values, keys, 2), (std::vector<std::uint8_t>{1, 0, 1, 1, 0, 0}));
  const std::vector<double> reals{25.0, 25.5, 10.0, 0.0, 0.0, 0.0};
  EXPECT_EQ(OutsideKeyBands(codes, reals, keys, 2), (std::vector<std::uint8_t>{0, 1, 1, 1, 0, 0}));
}

}  // namespace
}  // namespace vk::native
