// The texts of category keys, and the numbers and instants they name: the part of the key table
// (pyglue's value_keys.h) that reads no Python object.
//
// A category is known by the text its document holds. A key's text names a number when it is
// written as one ("10", "10.0", "1.50", "1E-400"); its key text (NumberKey) is one text per value,
// so that every text of one number is one key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vk/native/category_set.h"

namespace vk::native {

inline constexpr std::string_view kTrueText = "true";
inline constexpr std::string_view kFalseText = "false";

// True for "true" and "True", false for "false" and "False"; none for any other text.
std::optional<bool> BooleanText(std::string_view text);

// "-12", "0": the text str() gives for an integer (no leading zero, no "-0").
bool IsIntegerText(std::string_view text);

// The key text of a double: an integral value as its integer's text, whatever its size; any
// other as repr() gives it. Empty for NaN.
std::string NumberText(double value);

// The whole text as a double, as from_chars reads it; none past a double's range.
std::optional<double> ParseDouble(std::string_view text);

// The whole text as an int64; none past its range.
std::optional<std::int64_t> ParseInt64(std::string_view text);

// Exponents are read up to this magnitude: past it no double, no integer key text and no
// decimal key is met, so a larger one counts as it.
inline constexpr std::int64_t kExponentLimit = std::int64_t{1} << 40;
// The longest integer text a key can have: the interpreter writes no longer one. An integer of
// at most kMaxIntegerBits bits has no more digits.
inline constexpr std::int64_t kMaxIntegerDigits = 4300;
inline constexpr std::int64_t kMaxIntegerBits = 14284;

// A number exactly as the decimal its text writes: `digits` (no leading or trailing zero, none
// for zero) times ten to `exponent`.
struct ExactDecimal {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;

  bool integral() const { return digits.empty() || exponent >= 0; }
  // The digits of its integer part, for an integral value.
  std::int64_t integer_digits() const {
    return static_cast<std::int64_t>(digits.size()) + exponent;
  }
  // A value's position among the powers of ten: 1.5 is 0, 150 is 2.
  std::int64_t magnitude() const { return static_cast<std::int64_t>(digits.size()) - 1 + exponent; }
  // The integer's text of an integral value.
  std::string IntegerText() const;
  // The text of a value that no double's shortest text writes: one text per value.
  std::string DecimalText() const;
  bool operator==(const ExactDecimal&) const = default;
};

// "-12.50", "1.5E+3", "0E-7", "5.": the texts of numbers that Decimal, repr() and printf write.
// None for any other text (infinities and NaN too). Linear in the text, whatever its exponent.
std::optional<ExactDecimal> ParseExact(std::string_view text);

// The double nearest an exact decimal, as its text would read; past a double's range, zero or
// an infinity.
double NearestDouble(const ExactDecimal& e);

// The exact decimal a double is (at most 767 significant digits), as printf writes it.
ExactDecimal ExactOfDouble(double value);

// The key text of a double written as its shortest text (see ExactKeyText), or empty.
std::string ShortestKeyText(const ExactDecimal& e, double nearest);

// Whether a number is written as the shortest text of the double nearest it, as repr() and
// JSON write a float ("0.1", "1e+20", "-9.223372036854776e+18"): such a text stands for that
// double.
inline bool IsShortestText(const ExactDecimal& e, double nearest) {
  return !ShortestKeyText(e, nearest).empty();
}

// The key text of a finite number given exactly, and its nearest double: the shortest text of a
// double as that double's key text (NumberText); any other integral number of at most
// kMaxIntegerDigits digits as its integer's text; any other number (more digits than a double
// holds, past a double's range or a longer integer) as a text of its own (DecimalText), so that
// it meets only itself.
std::string ExactKeyText(const ExactDecimal& e, double nearest);

// Whether a number that is no double's shortest text is exactly the double nearest it (a
// decimal written with all the digits of one, as the 55 digits of the double 0.1).
bool IsExactly(const ExactDecimal& e, double nearest);

// The key text of the number a text names, if it names one: "10", "10.0", "1e1" and "10.00" (a
// Decimal category's text) all name 10, "0.1" and "0.10" name 0.1; "inf" and "Infinity" name
// infinity. A text with more digits than a double holds ("0.100000000000000001") or past a
// double's range ("1E-400") names its own decimal, "1E+400" its integer. Digits with a leading
// zero ("007", a code rather than a number) name none.
std::optional<std::string> NumberKey(std::string_view text);

// The canonical form of a key's document text: booleans as "true"/"false", a number as its key
// text (NumberKey). Any other text is its own.
std::string CanonicalKeyText(std::string_view text);

// What a Decimal is, read from the text Decimal writes of it: a null (NaN), an infinity or a
// finite number, exactly.
struct DecimalValue {
  enum class Kind { kNull, kInfinite, kFinite };
  Kind kind = Kind::kNull;
  ExactDecimal exact;  // the number, or an infinity's sign
};
DecimalValue ReadDecimalText(std::string_view text);

// A long double exactly, where it has at most `max_integer_digits` digits (a whole one) or at
// most `max_fraction_digits` digits after the point (any other): no key has more, and printing
// them all would take time. None for NaN, infinities and longer values.
std::optional<ExactDecimal> ExactOfLongDouble(long double value, std::int64_t max_integer_digits,
                                              std::int64_t max_fraction_digits);

// A long double as the double nearest it; past a double's range an infinity.
double NearestDoubleOf(long double value);

// A double rounded to float32's precision, as a double; past float32's range an infinity.
double Float32Rounded(double value);

// A moment in time, whatever the zone it was written in.
struct Instant {
  std::int64_t seconds = 0;  // since 1970-01-01 00:00 UTC
  std::int32_t nanoseconds = 0;
  bool operator==(const Instant&) const = default;
};

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The instant a zone-aware time's text names, as str() writes a Timestamp or datetime with a
// zone: "2024-03-01 12:00:00+01:00", "2024-03-01 12:00:00.000250-05:00". None for a time without
// a zone and any other text.
std::optional<Instant> ParseInstant(std::string_view text);

// Key texts and their codes, the first code of a text staying (as a map's emplace keeps it). A
// payload's texts are looked up once per distinct object: one hash of the text's bytes and a
// compare or two, without an allocation.
class TextIndex {
 public:
  // .second: whether `text` was new.
  std::pair<std::int32_t, bool> emplace(std::string_view text, std::int32_t code) {
    const bool added = codes_.Insert(text, code);
    return {added ? code : codes_.Find(text), added};
  }
  // The code of `text`, or -1.
  std::int32_t find(std::string_view text) const { return codes_.Find(text); }
  bool empty() const { return codes_.empty(); }

 private:
  TextCodes codes_;
};

}  // namespace vk::native
