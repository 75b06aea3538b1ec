/*
 * Pins down how texts and floating-point values become canonical keys, so that different spellings
 * of one value meet in one key and values that differ stay apart. Texts are read into a sign,
 * digits and a power of ten, which are then compared with the nearest double or written back as an
 * integer or decimal. The cases sit mostly at the edges: signed zero, overflow, underflow,
 * rounding ties and digit limits. Zone-aware times and the index from text to code are checked as
 * well.
 */
#include "vk/native/key_texts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace vk::native {
namespace {

TEST(NumberKeyTest, EveryTextOfOneNumberIsOneKey) {
  struct Case {
    const char* text;
    const char* key;  // null: names no number
  };
  // A text with just the shortest digits of a double takes that double's key:
  // -9.223372036854776e+18 becomes -9223372036854775808, the double's own integer, and not the
  // digits as written. Other decimals keep their own digits, so even the full expansion of the
  // double 0.1 is a key apart from 0.1.
  const Case cases[] = {
      {"10", "10"},
      {"10.0", "10"},
      {"1e1", "10"},
      {"10.00", "10"},
      {"1E+1", "10"},
      {"-0", "0"},
      {"-0.0", "0"},
      {"0E-7", "0"},
      {"0.1", "0.1"},
      {"0.10", "0.1"},
      {"1e-05", "1e-05"},
      {"0.00001", "1e-05"},
      {"5.", "5"},
      {"1e+20", "100000000000000000000"},
      {"-9.223372036854776e+18", "-9223372036854775808"},
      {"9223372036854775809", "9223372036854775809"},
      {"9223372036854775809.0", "9223372036854775809"},
      // more digits than a double holds: its own decimal
      {"0.100000000000000001", "100000000000000001e-18"},
      {"0.1000000000000000055511151231257827021181583404541015625",
       "1000000000000000055511151231257827021181583404541015625e-55"},
      // past a double's range: its own decimal, a whole one its integer up to the digits the
      // interpreter writes
      {"1E-400", "1e-400"},
      {"-1.0E-400", "-1e-400"},
      {"1E-330", "1e-330"},
      {"2.5e-324", "25e-325"},
      {"1e99999999999", "1e99999999999"},
      {"inf", "inf"},
      {"Infinity", "inf"},
      {"-Infinity", "-inf"},
      {"007", nullptr},
      {"-01.5", nullptr},
      {"nan", nullptr},
      {".5", nullptr},
      {"1e", nullptr},
      {"1.5.", nullptr},
      {"0x10", nullptr},
      {" 1", nullptr},
      {"", nullptr},
      {"-", nullptr},
      {"true", nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> key = NumberKey(c.text);
    if (c.key == nullptr) {
      EXPECT_FALSE(key.has_value()) << c.text;
    } else {
      // The fallback text equals no expected key, so a missing key shows up as a readable
      // mismatch.
      EXPECT_EQ(key.value_or("<none>"), c.key) << c.text;
    }
  }
}

// The limit counts digits, not zeros: 1E+4299 has 4300 digits and is still written out, while one
// more zero switches to the exponent form. 10E+4299 is the same number as 1e4300 and must get the
// same key. 1E+400 is past a double's range but well within the limit.
TEST(NumberKeyTest, LongIntegersUpToTheDigitsThePythonIntWrites) {
  const std::string longest = "1" + std::string(kMaxIntegerDigits - 1, '0');
  EXPECT_EQ(NumberKey(longest), longest);
  EXPECT_EQ(NumberKey("1E+4299"), longest);
  EXPECT_EQ(NumberKey("-1E+400"), "-1" + std::string(400, '0'));
  EXPECT_EQ(NumberKey(longest + "0"), "1e4300");
  EXPECT_EQ(NumberKey("10E+4299"), "1e4300");
}

TEST(NumberKeyTest, CanonicalKeyTextReadsBooleansAndKeepsOtherTexts) {
  EXPECT_EQ(CanonicalKeyText("True"), "true");
  EXPECT_EQ(CanonicalKeyText("false"), "false");
  EXPECT_EQ(CanonicalKeyText("TRUE"), "TRUE");
  EXPECT_EQ(CanonicalKeyText("1.50"), "1.5");
  EXPECT_EQ(CanonicalKeyText("007"), "007");
  EXPECT_EQ(CanonicalKeyText("2024-01-01"), "2024-01-01");
}

TEST(ParseExactTest, ReadsTheDecimalItWrites) {
  // Zeros at both ends are dropped, leaving 125. The exponent is the written 3, less 3 fraction
  // digits, plus the 2 trailing zeros dropped, which is 2. Leading zeros are accepted here, though
  // NumberKey refuses them.
  const ExactDecimal e = ParseExact("-012.500e+3").value();
  EXPECT_TRUE(e.negative);
  EXPECT_EQ(e.digits, "125");
  EXPECT_EQ(e.exponent, 2);
  EXPECT_EQ(e.IntegerText(), "-12500");
  EXPECT_EQ(ParseExact("0.000").value(), ExactDecimal{});
  EXPECT_EQ(ParseExact("1.5e-3").value().DecimalText(), "15e-4");
  for (const char* bad : {"", "-", ".", "-.", "1e+", "1e5x", "1..2", "Infinity", "NaN", "1_0"}) {
    EXPECT_FALSE(ParseExact(bad).has_value()) << bad;
  }
}

TEST(ParseExactTest, ClampsHugeExponentsInLinearTime) {
  const std::string huge = "1e" + std::string(100000, '9');
  const ExactDecimal up = ParseExact(huge).value();
  EXPECT_EQ(up.exponent, kExponentLimit);
  EXPECT_EQ(NearestDouble(up), HUGE_VAL);
  const ExactDecimal down = ParseExact("-1e-" + std::string(100000, '9')).value();
  EXPECT_EQ(down.exponent, -kExponentLimit);
  EXPECT_EQ(NearestDouble(down), 0.0);
  // -0.0 compares equal to 0.0, so only the sign bit shows that the sign survived the underflow.
  EXPECT_TRUE(std::signbit(NearestDouble(down)));
}

TEST(NearestDoubleTest, RoundsAtTheEdgesOfTheRange) {
  EXPECT_EQ(NearestDouble(ParseExact("1.7976931348623157e308").value()),
            std::numeric_limits<double>::max());
  EXPECT_EQ(NearestDouble(ParseExact("1.8e308").value()), HUGE_VAL);
  EXPECT_EQ(NearestDouble(ParseExact("5e-324").value()), 5e-324);
  EXPECT_EQ(NearestDouble(ParseExact("1e-400").value()), 0.0);
  EXPECT_EQ(NearestDouble(ParseExact("0.1000000000000000055").value()), 0.1);
}

// Rounding to a double is not enough to be exactly that double: 0.1000000000000000055 has 0.1 as
// its nearest double but lacks the rest of its 55 fraction digits. The shortest text is a separate
// question, and there a trailing zero makes no difference.
TEST(ExactOfDoubleTest, IsExactlyOnlyForAllTheDigitsOfADouble) {
  const ExactDecimal tenth = ExactOfDouble(0.1);
  EXPECT_EQ(tenth.exponent, -55);
  EXPECT_TRUE(IsExactly(tenth, 0.1));
  EXPECT_FALSE(IsExactly(ParseExact("0.1").value(), 0.1));
  EXPECT_FALSE(IsExactly(ParseExact("0.1000000000000000055").value(), 0.1));
  EXPECT_TRUE(IsExactly(ExactOfDouble(5e-324), 5e-324));
  EXPECT_FALSE(IsExactly(ParseExact("2.5").value(), HUGE_VAL));
  EXPECT_TRUE(IsShortestText(ParseExact("0.10").value(), 0.1));
  EXPECT_FALSE(IsShortestText(ParseExact("0.100000000000000001").value(), 0.1));
}

TEST(NumberTextTest, WholeValuesAsIntegers) {
  EXPECT_EQ(NumberText(10.0), "10");
  EXPECT_EQ(NumberText(-0.0), "0");
  EXPECT_EQ(NumberText(1e20), "100000000000000000000");
  EXPECT_EQ(NumberText(-9223372036854775808.0), "-9223372036854775808");
  EXPECT_EQ(NumberText(0.5), "0.5");
  EXPECT_EQ(NumberText(-HUGE_VAL), "-inf");
  EXPECT_EQ(NumberText(std::nan("")), "");
  EXPECT_EQ(NumberText(std::numeric_limits<double>::max()).size(), 309u);
}

TEST(TextsTest, BooleansIntegersAndInt64) {
  EXPECT_EQ(BooleanText("True"), std::optional<bool>(true));
  EXPECT_EQ(BooleanText("false"), std::optional<bool>(false));
  EXPECT_FALSE(BooleanText("1").has_value());
  // Only the canonical spelling of an integer passes, without a plus sign, leading zeros or a
  // negative zero. Size is no limit: 9223372036854775808 passes here, though ParseInt64 refuses it
  // as one past the largest int64.
  for (const char* yes : {"0", "-12", "9223372036854775808"}) EXPECT_TRUE(IsIntegerText(yes));
  for (const char* no : {"", "-", "-0", "01", "1.0", "+1", "1e3"}) EXPECT_FALSE(IsIntegerText(no));
  EXPECT_EQ(ParseInt64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(ParseInt64("9223372036854775808").has_value());
  EXPECT_FALSE(ParseDouble("1e400").has_value());
}

TEST(ReadDecimalTextTest, NullsInfinitiesAndNumbers) {
  EXPECT_EQ(ReadDecimalText("NaN").kind, DecimalValue::Kind::kNull);
  EXPECT_EQ(ReadDecimalText("-sNaN12").kind, DecimalValue::Kind::kNull);
  const DecimalValue down = ReadDecimalText("-Infinity");
  EXPECT_EQ(down.kind, DecimalValue::Kind::kInfinite);
  EXPECT_TRUE(down.exact.negative);
  const DecimalValue x = ReadDecimalText("1.50E+3");
  EXPECT_EQ(x.kind, DecimalValue::Kind::kFinite);
  EXPECT_EQ(x.exact.IntegerText(), "1500");
}

TEST(Float32RoundedTest, RoundsAndOverflows) {
  EXPECT_EQ(Float32Rounded(0.1), static_cast<double>(0.1f));
  // 16777217 is 2^24 + 1, halfway between two floats, and the tie goes to the even 16777216.
  EXPECT_EQ(Float32Rounded(16777217.0), 16777216.0);
  EXPECT_EQ(Float32Rounded(1e-50), 0.0);
  // The halfway point between the largest float and 2^128 is 0x1.ffffffp127. Just below it the
  // value rounds down to the largest float; on it, as in the next line, it goes to infinity.
  EXPECT_EQ(Float32Rounded(0x1.fffffefp127), 0x1.fffffep127);
  EXPECT_EQ(Float32Rounded(-0x1.ffffffp127), -HUGE_VAL);
}

TEST(ParseInstantTest, ZoneAwareTimesByInstant) {
  struct Case {
    const char* text;
    std::optional<Instant> instant;
  };
  // The offset is subtracted from the local time, so 12:00+01:00 and 11:00+00:00 are one instant.
  // Nanoseconds count upwards from the whole second even before 1970: 23:59:59.5 less 30 seconds
  // is -30.5, stored as -31 and 500000000. A fraction may have up to nine digits; ten are refused.
  const Case cases[] = {
      {"1970-01-01 00:00:00+00:00", Instant{0, 0}},
      {"2024-03-01 12:00:00+01:00", Instant{1709290800, 0}},
      {"2024-03-01 11:00:00+00:00", Instant{1709290800, 0}},
      {"2024-03-01 12:00:00.000250-05:00", Instant{1709312400, 250000}},
      {"1969-12-31 23:59:59.5+00:00:30", Instant{-31, 500000000}},
      {"0001-01-01 00:00:00+00:00", Instant{-62135596800, 0}},
      {"2024-03-01 12:00:00", std::nullopt},
      {"2024-03-01", std::nullopt},
      {"2024-13-01 12:00:00+00:00", std::nullopt},
      {"2024-03-01 12:00:00.+00:00", std::nullopt},
      {"2024-03-01 12:00:00.1234567890+00:00", std::nullopt},
      {"2024-03-01 12:00:00+24:00", std::nullopt},
      {"2024-03-01 12:00:00+01:00x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseInstant(c.text), c.instant) << c.text;
}

// The second argument bounds the integer digits and the third the fraction digits; a value that
// needs more gives nothing and is not rounded. 0.375 needs three fraction digits, so a bound of 2
// refuses it however many integer digits are allowed.
TEST(ExactOfLongDoubleTest, ReadsExactlyWithinTheKeysDigits) {
  EXPECT_FALSE(ExactOfLongDouble(std::numeric_limits<long double>::quiet_NaN(), 100, 100));
  EXPECT_FALSE(ExactOfLongDouble(-std::numeric_limits<long double>::infinity(), 100, 100));
  EXPECT_EQ(ExactOfLongDouble(-0.0L, 0, 0), ExactDecimal{});
  EXPECT_EQ(ExactOfLongDouble(-3.0L, 1, 0).value().IntegerText(), "-3");
  EXPECT_EQ(ExactOfLongDouble(0.375L, 0, 3).value().DecimalText(), "375e-3");
  EXPECT_FALSE(ExactOfLongDouble(0.375L, 100, 2));
  EXPECT_FALSE(ExactOfLongDouble(1000.0L, 3, 100));
  EXPECT_EQ(ExactOfLongDouble(1000.0L, 4, 0).value().IntegerText(), "1000");
  // 2^63 + 1 needs 64 bits of precision, so these cases mean nothing where long double is no wider
  // than double.
  if constexpr (std::numeric_limits<long double>::digits >= 64) {
    const long double above = 0x1p63L + 1;
    EXPECT_EQ(ExactOfLongDouble(above, 19, 0).value().IntegerText(), "9223372036854775809");
    EXPECT_FALSE(ExactOfLongDouble(above, 18, 100));
    EXPECT_EQ(NearestDoubleOf(above), 0x1p63);
    const ExactDecimal tenth = ExactOfLongDouble(0.1L, 0, 67).value();
    EXPECT_EQ(tenth.digits, "1000000000000000000013552527156068805425093160010874271392822265625");
    EXPECT_EQ(tenth.exponent, -67);
    EXPECT_FALSE(ExactOfLongDouble(0.1L, 0, 66));
    // The extremes print at most their own digits, and only within the bounds.
    const long double largest = std::numeric_limits<long double>::max();
    EXPECT_FALSE(ExactOfLongDouble(largest, kMaxIntegerDigits, 0));
    EXPECT_EQ(ExactOfLongDouble(largest, 5000, 0).value().integer_digits(),
              std::numeric_limits<long double>::max_exponent10 + 1);
    const long double smallest = std::numeric_limits<long double>::denorm_min();
    EXPECT_FALSE(ExactOfLongDouble(smallest, 0, 1000));
    // The smallest value is 2^-n with n = digits - min_exponent, and 2^-n has exactly n decimal
    // fraction digits, the last of them a 5. No trailing zero can be dropped, so the decimal
    // exponent is -n.
    EXPECT_EQ(
        ExactOfLongDouble(smallest, 0, 20000).value().exponent,
        std::numeric_limits<long double>::min_exponent - std::numeric_limits<long double>::digits);
    EXPECT_EQ(NearestDoubleOf(largest), HUGE_VAL);
    EXPECT_EQ(NearestDoubleOf(-largest), -HUGE_VAL);
    EXPECT_EQ(NearestDoubleOf(0x1.fffffffffffff7fp1023L), std::numeric_limits<double>::max());
    EXPECT_EQ(NearestDoubleOf(0x1.fffffffffffff8p1023L), HUGE_VAL);
  }
}

TEST(TextIndexTest, TheFirstCodeOfATextStays) {
  TextIndex index;
  EXPECT_TRUE(index.empty());
  // The result pairs the code now held for the text with whether it was added. The second emplace
  // of "10" therefore returns the old 0, not 3.
  EXPECT_EQ(index.emplace("10", 0), std::make_pair(0, true));
  EXPECT_EQ(index.emplace("10", 3), std::make_pair(0, false));
  // The empty text is a key like any other, and -1 is what find returns for a text that was not
  // added.
  EXPECT_EQ(index.emplace("", 4), std::make_pair(4, true));
  EXPECT_EQ(index.find("10"), 0);
  EXPECT_EQ(index.find(""), 4);
  EXPECT_EQ(index.find("1"), -1);
}

}  // namespace
}  // namespace vk::native
