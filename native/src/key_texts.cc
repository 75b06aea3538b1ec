/*
 * Gives keys one canonical spelling, so that equal numbers written differently meet under the same
 * text, and converts numbers between text, binary floats and exact decimals. CanonicalKeyText
 * tries booleans, then NumberKey, and otherwise keeps the text. NumberKey answers the common
 * spellings directly and sends the rest through ParseExact, NearestDouble and ExactKeyText.
 * ParseExact strips zeros from both ends of the digits and moves them into the exponent, so equal
 * numbers get equal fields and can be compared without rounding. ParseInstant, apart from these,
 * reads timestamps.
 */
#include "vk/native/key_texts.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

namespace vk::native {
namespace {

constexpr double kTwoPow63 = 9223372036854775808.0;

}  // namespace

std::optional<bool> BooleanText(std::string_view text) {
  if (text == "true" || text == "True") return true;
  if (text == "false" || text == "False") return false;
  return std::nullopt;
}

// Accepts one spelling per integer: "0" and "-12" pass, while "007", "+7" and "-0" fail. NumberKey
// relies on this to return such a text unchanged.
bool IsIntegerText(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return false;
  if (text == "-0") return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string NumberText(double value) {
  if (std::isnan(value)) return {};
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (std::trunc(value) == value) {
    // The cast is defined only inside the int64 range, hence the bound; it also drops the sign of
    // -0.0.
    if (std::fabs(value) < kTwoPow63) return PyIntText(static_cast<std::int64_t>(value));
    // printf writes a double's integer exactly, all its (at most 309) digits.
    char digits[320];
    std::snprintf(digits, sizeof digits, "%.0f", value);
    return digits;
  }
  return PyFloatText(value);
}

std::optional<double> ParseDouble(std::string_view text) {
  double f = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
  // from_chars stops at the first character it can't use, so the end is compared too: "1.5x" is
  // refused, as is a number outside the range of a double.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return f;
}

std::optional<std::int64_t> ParseInt64(std::string_view text) {
  std::int64_t x = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return x;
}

std::string ExactDecimal::IntegerText() const {
  if (digits.empty()) return "0";
  std::string out = negative ? "-" : "";
  out += digits;
  // Needs an exponent of zero or more, since a negative one would convert to a huge count. Digits
  // "12" with exponent 3 give "12000".
  out.append(static_cast<std::size_t>(exponent), '0');
  return out;
}

std::string ExactDecimal::DecimalText() const {
  return (negative ? "-" : "") + digits + "e" + std::to_string(exponent);
}

// Collects the digits as one whole number and corrects the exponent for the point and the trailing
// zeros. "-12.500e3" gives digits "12500" with 3 after the point, so the exponent is 3 - 3 = 0;
// dropping two zeros leaves "125" and exponent 2, which is -12500.
std::optional<ExactDecimal> ParseExact(std::string_view text) {
  ExactDecimal out;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    out.negative = true;
    ++i;
  }
  std::string digits;
  std::int64_t fraction = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      // A leading zero is not stored but still counts as a place after the point: "0.05" gives "5"
      // with two places.
      if (!digits.empty() || c != '0') digits.push_back(c);
      if (point) ++fraction;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // Length of the mantissa without its sign. It must hold a digit, so "", "-" and "." are refused,
  // while "5." and ".5" pass.
  const std::size_t mantissa_end = i - (out.negative ? 1 : 0);
  if (mantissa_end == 0 || (point && mantissa_end == 1)) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return std::nullopt;
    ++i;
    bool negative_exponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      negative_exponent = text[i++] == '-';
    }
    if (i == text.size()) return std::nullopt;
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      // The exponent stops growing at the limit however many digits follow, but the loop runs on
      // to check that they are digits.
      if (exponent < kExponentLimit) exponent = exponent * 10 + (text[i] - '0');
    }
    exponent = std::min(exponent, kExponentLimit);
    if (negative_exponent) exponent = -exponent;
  }
  exponent -= fraction;
  std::size_t kept = digits.size();
  while (kept > 0 && digits[kept - 1] == '0') --kept;
  exponent += static_cast<std::int64_t>(digits.size() - kept);
  digits.resize(kept);
  // Zero has one form, whatever its sign or exponent: "-0.00" and "0e5" compare equal.
  if (digits.empty()) return ExactDecimal{};
  out.digits = std::move(digits);
  out.exponent = exponent;
  return out;
}

double NearestDouble(const ExactDecimal& e) {
  if (e.digits.empty()) return 0.0;
  const double sign = e.negative ? -1.0 : 1.0;
  if (e.magnitude() > 400) return sign * HUGE_VAL;
  if (e.magnitude() < -400) return sign * 0.0;
  const std::string text = (e.negative ? "-" : "") + e.digits + "e" + std::to_string(e.exponent);
  double f = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
  // from_chars leaves f untouched for both overflow and underflow, so the magnitude has to tell
  // infinity from zero.
  if (ec == std::errc::result_out_of_range) return e.magnitude() > 0 ? sign * HUGE_VAL : sign * 0.0;
  return f;
}

// No finite double has more than 767 significant digits, so this text is exact rather than
// rounded. An infinity or NaN does not parse and would come back as zero; IsExactly rules them out
// before calling.
ExactDecimal ExactOfDouble(double value) {
  char text[800];
  std::snprintf(text, sizeof text, "%.767e", value);
  return ParseExact(text).value_or(ExactDecimal{});
}

// Returns an empty string when the double's shortest text does not stand for exactly e. For "1E+2"
// the nearest double is 100, its text parses back to the same digits and exponent, and the key
// becomes "100".
std::string ShortestKeyText(const ExactDecimal& e, double nearest) {
  // No double's shortest text has more than 17 digits.
  if (!std::isfinite(nearest) || e.digits.size() > 17) return {};
  std::string shortest = PyFloatText(nearest);
  if (ParseExact(shortest) != e) return {};
  return std::trunc(nearest) == nearest ? NumberText(nearest) : shortest;
}

std::string ExactKeyText(const ExactDecimal& e, double nearest) {
  if (std::string shortest = ShortestKeyText(e, nearest); !shortest.empty()) return shortest;
  // An integer longer than the interpreter writes keeps the short form: its digits would be
  // as many as its exponent says.
  if (e.integral() && e.integer_digits() <= kMaxIntegerDigits) return e.IntegerText();
  // Fractions that no double's shortest text spells end here too: "1E-400" is nearest to zero,
  // which differs from it, and becomes "1e-400".
  return e.DecimalText();
}

bool IsExactly(const ExactDecimal& e, double nearest) {
  if (!std::isfinite(nearest) || std::trunc(nearest) == nearest || e.integral()) return false;
  // A double m * 2**-k (m odd, k > 0) has exactly k digits after the point.
  int binary_exponent = 0;
  const double mantissa = std::frexp(nearest, &binary_exponent);
  const auto m = static_cast<std::uint64_t>(std::ldexp(std::fabs(mantissa), 53));
  // For 0.375, frexp gives 0.75 and exponent -1; m is 3 * 2**51, so the count is 53 + 1 - 51 = 3.
  // A decimal with another number of places is refused without printing the double in full.
  const int fraction_digits = 53 - binary_exponent - std::countr_zero(m);
  if (e.exponent != -fraction_digits) return false;
  return ExactOfDouble(nearest) == e;
}

std::optional<std::string> NumberKey(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  // A longer integer goes on to ParseExact, and ExactKeyText decides its form.
  if (IsIntegerText(text) && static_cast<std::int64_t>(digits.size()) <= kMaxIntegerDigits) {
    return std::string(text);
  }
  if (text == "inf" || text == "Infinity") return "inf";
  if (text == "-inf" || text == "-Infinity") return "-inf";
  // Has to come before ParseDouble, because from_chars also reads "nan". That word and ".5" stay
  // plain text.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  // "007" is no number here, so it does not merge with "7"; "0.5" goes on.
  if (digits.size() > 1 && digits[0] == '0' && digits[1] >= '0' && digits[1] <= '9') {
    return std::nullopt;
  }
  // Most keys are written as repr() writes a float.
  if (auto f = ParseDouble(text); f && std::trunc(*f) != *f && PyFloatText(*f) == text) {
    return std::string(text);
  }
  // Read exactly: a number past a double's range ("1E-400", "1E+400", a Decimal category) is
  // a number all the same, and meets the values it equals.
  auto exact = ParseExact(text);
  if (!exact) return std::nullopt;
  return ExactKeyText(*exact, NearestDouble(*exact));
}

std::string CanonicalKeyText(std::string_view text) {
  if (auto b = BooleanText(text)) return std::string(*b ? kTrueText : kFalseText);
  if (auto n = NumberKey(text)) return std::move(*n);
  return std::string(text);
}

DecimalValue ReadDecimalText(std::string_view text) {
  DecimalValue out;
  std::string_view body = text;
  const bool negative = !body.empty() && body.front() == '-';
  if (negative) body.remove_prefix(1);
  // A NaN may carry digits after its name, hence the prefix test. It keeps the default kind, as
  // does a text that does not parse.
  if (body.starts_with("NaN") || body.starts_with("sNaN")) return out;
  if (body == "Infinity") {
    out.kind = DecimalValue::Kind::kInfinite;
    out.exact.negative = negative;
    return out;
  }
  if (auto exact = ParseExact(text)) {
    out.kind = DecimalValue::Kind::kFinite;
    out.exact = std::move(*exact);
  }
  return out;
}

std::optional<ExactDecimal> ExactOfLongDouble(long double value, std::int64_t max_integer_digits,
                                              std::int64_t max_fraction_digits) {
  if (!std::isfinite(value)) return std::nullopt;
  if (value == 0) return ExactDecimal{};
  using Limits = std::numeric_limits<long double>;
  // value = m * 2**(e - digits) with m a whole number of `digits` bits: it has as many digits
  // after the point as its binary fraction has places once the trailing zero bits of m are gone.
  int binary_exponent = 0;
  long double m = std::ldexp(std::fabs(std::frexp(value, &binary_exponent)), Limits::digits);
  std::int64_t places = Limits::digits - static_cast<std::int64_t>(binary_exponent);
  // For 6.5, m shrinks to 13 and places to 1. A whole number ends with places at zero or below.
  while (places > 0 && std::fmod(m, 2.0L) == 0) {
    m /= 2;
    --places;
  }
  // 2**(e - 1) <= |value|: its integer part has at least (e - 1) * log10(2) + 1 digits (the
  // factor taken a little low), and at most one more.
  const std::int64_t least_integer_digits =
      binary_exponent <= 1
          ? 1
          : static_cast<std::int64_t>(static_cast<double>(binary_exponent - 1) * 0.30102999) + 1;
  // Checked before formatting, so the limits also bound the buffer. A value with a fraction is
  // below 2**digits, so its integer part needs no check.
  if (places > 0 ? places > max_fraction_digits : least_integer_digits > max_integer_digits) {
    return std::nullopt;
  }
  // printf writes a long double exactly at any precision.
  std::string text(
      static_cast<std::size_t>(std::max<std::int64_t>(places, 0) + least_integer_digits + 8), '\0');
  // The 8 spare characters cover the sign, the point, the terminator and the digit by which the
  // estimate may fall short.
  const int written = std::snprintf(text.data(), text.size(), "%.*Lf",
                                    static_cast<int>(std::max<std::int64_t>(places, 0)), value);
  if (written < 0 || static_cast<std::size_t>(written) >= text.size()) return std::nullopt;
  text.resize(static_cast<std::size_t>(written));
  std::optional<ExactDecimal> exact = ParseExact(text);
  // The estimate may be one digit low, so the true length is checked again.
  if (exact && exact->integral() && exact->integer_digits() > max_integer_digits) {
    return std::nullopt;
  }
  return exact;
}

double NearestDoubleOf(long double value) {
  // Half a double's step past its largest value rounds to infinity (where a long double is a
  // double, the bound is an infinity and no value passes it).
  const long double overflow = std::ldexp(0x1.fffffffffffff8p0L, 1023);
  // Converting a value beyond the range of double is undefined, so it is answered before the cast.
  // The bound itself is a tie that rounds to infinity, hence >=. A NaN fails the comparison and
  // goes through the cast.
  if (std::fabs(value) >= overflow) return value > 0 ? HUGE_VAL : -HUGE_VAL;
  return static_cast<double>(value);
}

double Float32Rounded(double value) {
  // Half a float32 step beyond its largest value rounds to infinity.
  constexpr double kFloat32Overflow = 0x1.ffffffp127;
  if (std::fabs(value) >= kFloat32Overflow) return std::copysign(HUGE_VAL, value);
  return static_cast<double>(static_cast<float>(value));
}

std::optional<Instant> ParseInstant(std::string_view t) {
  std::size_t i = 0;
  auto number = [&](std::size_t width, int& out) {
    if (i + width > t.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < width; ++k, ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  // Moves on even when the character differs, so a caller must give up on failure, as each one
  // below does.
  auto literal = [&](char c) { return i < t.size() && t[i++] == c; };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!number(4, year) || !literal('-') || !number(2, month) || !literal('-') || !number(2, day) ||
      !literal(' ') || !number(2, hour) || !literal(':') || !number(2, minute) || !literal(':') ||
      !number(2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::int32_t nanoseconds = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    int digits = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++digits) {
      // A tenth digit is refused rather than cut off; nine still fit in 32 bits.
      if (digits == 9) return std::nullopt;
      nanoseconds = nanoseconds * 10 + (t[i] - '0');
    }
    if (digits == 0) return std::nullopt;
    // Scales to nanoseconds: ".5" reads as 5 and takes eight more steps to 500000000.
    for (; digits < 9; ++digits) nanoseconds *= 10;
  }
  // The offset is required, since without it the text would not fix a moment.
  if (i >= t.size() || (t[i] != '+' && t[i] != '-')) return std::nullopt;
  const int sign = t[i++] == '-' ? -1 : 1;
  int offset_hours = 0, offset_minutes = 0, offset_seconds = 0;
  if (!number(2, offset_hours) || !literal(':') || !number(2, offset_minutes)) return std::nullopt;
  if (i < t.size() && (!literal(':') || !number(2, offset_seconds))) return std::nullopt;
  if (i != t.size() || offset_hours > 23 || offset_minutes > 59 || offset_seconds > 59) {
    return std::nullopt;
  }
  const std::int64_t local =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  // Local time is ahead of UTC by a positive offset, so it is subtracted: 12:00:00+02:00 becomes
  // 10:00:00. Offsets are whole seconds and leave the nanoseconds as they are.
  const std::int64_t offset = offset_hours * 3600 + offset_minutes * 60 + offset_seconds;
  return Instant{local - sign * offset, nanoseconds};
}

}  // namespace vk::native
