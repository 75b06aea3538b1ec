/*
 * Turns category values into tagged bytes and back, so that counts can cross process boundaries
 * without pickling. The writer picks a tag from the exact Python type and appends the parts; the
 * reader switches on the tag and takes the parts in the same order, so the two branch lists must
 * change together. Both entry points load the datetime C API before touching a date or time. The
 * reader checks ranges itself or leaves them to the Python constructors, and read_category_value
 * turns a constructor's refusal into MalformedCounts.
 */
#include "category_values.h"

#include <datetime.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <string>

using namespace pybind11::literals;

namespace vk::single_pass_miner {
namespace {

constexpr const char* kUnsupported =
    "A category of type '{}' cannot leave its partition: categories are texts, numbers, "
    "booleans, bytes, decimals, dates, times and timestamps without a time zone, and durations";

constexpr const char* kOutOfRange =
    "A category of type '{}' past the values of Arrow's types cannot leave its partition";

// Decimals as Arrow holds them: at most 76 digits, scaled by an int32.
constexpr std::size_t kMaxDecimalDigits = 76;
// This is 2^31, applied to both signs by arrow_decimal.
constexpr int64_t kMaxDecimalExponent = 2147483648;
// Their longest text: sign, digits, point, and an exponent of sign and ten digits.
constexpr std::size_t kMaxDecimalText = kMaxDecimalDigits + 16;

// These numbers are part of the byte format: renumbering one would make bytes already written read
// back as another type. A new type needs a new number and a branch in both the writer and
// read_value.
enum Tag : uint64_t {
  kText = 0,
  kFalse = 1,
  kTrue = 2,
  kInt = 3,
  kBigInt = 4,
  kFloat = 5,
  kBytes = 6,
  kDecimal = 7,
  kDate = 8,
  kDateTime = 9,
  kTime = 10,
  kDuration = 11,
};

// PyDateTimeAPI is a static pointer of this source file, null until PyDateTime_IMPORT fills it.
// The date and time checks and constructors below go through it and would dereference null without
// this call. A failed import leaves it null with a Python error set.
void ensure_datetime_api() {
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  }
}

// The UTF-8 buffer belongs to the string object, so value must stay alive until the bytes are
// written. A string with a lone surrogate has no UTF-8 form and raises here.
void write_text(native::CountsWriter& out, PyObject* value) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  if (utf8 == nullptr) throw py::error_already_set();
  out.Bytes({reinterpret_cast<const uint8_t*>(utf8), static_cast<std::size_t>(size)});
}

void write_bytes_of(native::CountsWriter& out, const py::object& bytes) {
  out.Bytes({reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes.ptr())),
             static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))});
}

// Takes over the new reference a C API constructor returns; null means a Python error is already
// set.
py::object checked(PyObject* made) {
  if (made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

int as_int(uint64_t part) {
  // Parts past an int are no date or time; the constructor refuses what is out of range.
  if (part > 0x7fffffff) throw native::MalformedCounts();
  return static_cast<int>(part);
}

const char* text_of(std::span<const uint8_t> bytes) {
  return reinterpret_cast<const char*>(bytes.data());
}

// Whether a decimal is one Arrow's decimal types hold: finite, with at most 76 digits and an
// exponent within an int32 scale.
bool arrow_decimal(const py::handle& value) {
  // Must come first: for NaN and infinity the exponent in as_tuple is a letter, not an integer,
  // and the cast below would fail.
  if (!glue::truthy(value.attr("is_finite")())) return false;
  py::object parts = value.attr("as_tuple")();
  const auto digits = py::len(parts.attr("digits"));
  const auto exponent = parts.attr("exponent").cast<int64_t>();
  return digits <= kMaxDecimalDigits && exponent >= -kMaxDecimalExponent &&
         exponent <= kMaxDecimalExponent;
}

py::str type_name(py::handle value) {
  return py::str(glue::import("builtins").attr("type")(value).attr("__qualname__"));
}

py::object read_value(native::CountsReader& in) {
  switch (in.Varint()) {
    case kText: {
      const auto bytes = in.Bytes();
      return checked(
          PyUnicode_DecodeUTF8(text_of(bytes), static_cast<Py_ssize_t>(bytes.size()), "strict"));
    }
    case kFalse:
      return py::bool_(false);
    case kTrue:
      return py::bool_(true);
    case kInt:
      return checked(PyLong_FromLongLong(in.Signed()));
    case kBigInt: {
      // Past int64 only an unsigned 64-bit value: 2^63 .. 2^64 - 1 in nine bytes, the last 0.
      const auto bytes = in.Bytes();
      if (bytes.size() != 9 || bytes[8] != 0 || (bytes[7] & 0x80) == 0) {
        throw native::MalformedCounts();
      }
      // The bytes are little-endian, so the loop starts at the most significant one. For 2^63,
      // bytes 0 to 6 are 0 and byte 7 is 0x80, which gives 0x80 shifted left by 56.
      unsigned long long value = 0;
      for (int k = 7; k >= 0; --k) value = (value << 8) | bytes[static_cast<std::size_t>(k)];
      return checked(PyLong_FromUnsignedLongLong(value));
    }
    case kFloat: {
      // Nulls (NaN) are no category, and -0.0 is counted as 0.0.
      const double value = in.Double();
      if (std::isnan(value) || (value == 0.0 && std::signbit(value))) {
        throw native::MalformedCounts();
      }
      return py::float_(value);
    }
    case kBytes: {
      const auto bytes = in.Bytes();
      return py::bytes(text_of(bytes), bytes.size());
    }
    case kDecimal: {
      // Bounded before parsing, so that no text makes a number that later takes long to use.
      const auto bytes = in.Bytes();
      // The limit is 76 + 16 = 92 bytes. A sign, 76 digits, a point and an exponent such as
      // E-2147483648 take 1 + 76 + 1 + 12 = 90.
      if (bytes.size() > kMaxDecimalText) throw native::MalformedCounts();
      py::str text = checked(
          PyUnicode_DecodeUTF8(text_of(bytes), static_cast<Py_ssize_t>(bytes.size()), "strict"));
      py::object value = glue::import("decimal").attr("Decimal")(text);
      // Decimal also parses texts such as NaN or Infinity, which are refused here.
      if (!arrow_decimal(value)) throw native::MalformedCounts();
      return value;
    }
    case kDate: {
      const int year = as_int(in.Varint());
      const int month = as_int(in.Varint());
      const int day = as_int(in.Varint());
      return checked(PyDate_FromDate(year, month, day));
    }
    case kDateTime: {
      int parts[8];
      for (int& part : parts) part = as_int(in.Varint());
      return checked(PyDateTime_FromDateAndTimeAndFold(parts[0], parts[1], parts[2], parts[3],
                                                       parts[4], parts[5], parts[6], parts[7]));
    }
    case kTime: {
      int parts[5];
      for (int& part : parts) part = as_int(in.Varint());
      return checked(PyTime_FromTimeAndFold(parts[0], parts[1], parts[2], parts[3], parts[4]));
    }
    case kDuration: {
      // Only days carries a sign: minus one second is days -1, seconds 86399, micros 0.
      const int64_t days = in.Signed();
      const int64_t seconds = in.Signed();
      const int64_t micros = in.Signed();
      // Normalised parts only: timedelta's own ranges.
      if (days < -999999999 || days > 999999999 || seconds < 0 || seconds >= 86400 || micros < 0 ||
          micros >= 1000000) {
        throw native::MalformedCounts();
      }
      return checked(PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(seconds),
                                     static_cast<int>(micros)));
    }
    default:
      throw native::MalformedCounts();
  }
}

}  // namespace

void write_category_value(native::CountsWriter& out, py::handle value) {
  ensure_datetime_api();
  PyObject* v = value.ptr();
  if (PyUnicode_CheckExact(v)) {
    out.Varint(kText);
    write_text(out, v);
  } else if (PyBool_Check(v)) {
    out.Varint(v == Py_True ? kTrue : kFalse);
  } else if (PyLong_CheckExact(v)) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(v, &overflow);
    // -1 is also a valid number, so only a pending Python error marks a failure.
    if (number == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
    if (overflow == 0) {
      out.Varint(kInt);
      out.Signed(number);
    } else {
      // Past int64, Arrow holds unsigned 64-bit values only.
      const unsigned long long unsigned_number = PyLong_AsUnsignedLongLong(v);
      // The error value equals 2^64 - 1, itself a valid category, so the pending error decides.
      // Integers below -2^63 also end here, since a negative number has no unsigned form.
      if (unsigned_number == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        glue::raise_value_error(glue::format(kOutOfRange, type_name(value)));
      }
      out.Varint(kBigInt);
      // The ninth byte stays 0, and read_value insists on it.
      uint8_t bytes[9] = {};
      for (int k = 0; k < 8; ++k) bytes[k] = static_cast<uint8_t>(unsigned_number >> (8 * k));
      out.Bytes(bytes);
    }
  } else if (PyFloat_CheckExact(v)) {
    out.Varint(kFloat);
    // Written as it stands, so NaN and -0.0 must be dealt with before this call: read_value
    // rejects both.
    out.Double(PyFloat_AS_DOUBLE(v));
  } else if (PyBytes_CheckExact(v)) {
    out.Varint(kBytes);
    write_bytes_of(out, py::reinterpret_borrow<py::object>(value));
  } else if (Py_TYPE(v) ==
             reinterpret_cast<PyTypeObject*>(glue::import("decimal").attr("Decimal").ptr())) {
    // Checked before the tag goes out, so a refused decimal adds nothing to the buffer.
    if (!arrow_decimal(value)) glue::raise_value_error(glue::format(kOutOfRange, type_name(value)));
    out.Varint(kDecimal);
    // The temporary string lives until the end of this statement, which keeps its UTF-8 buffer
    // valid during the write.
    write_text(out, py::str(value).ptr());
  } else if (PyDate_CheckExact(v)) {
    // A datetime is a subclass of date, but the exact check leaves it to the next branch, so its
    // time of day is not lost.
    out.Varint(kDate);
    out.Varint(static_cast<uint64_t>(PyDateTime_GET_YEAR(v)));
    out.Varint(static_cast<uint64_t>(PyDateTime_GET_MONTH(v)));
    out.Varint(static_cast<uint64_t>(PyDateTime_GET_DAY(v)));
  } else if (PyDateTime_CheckExact(v) && PyDateTime_DATE_GET_TZINFO(v) == Py_None) {
    out.Varint(kDateTime);
    // Fold, the last part, tells apart the two passes of a clock hour repeated when clocks go
    // back. Values with a time zone fail the condition above and reach the TypeError.
    const int parts[] = {PyDateTime_GET_YEAR(v),
                         PyDateTime_GET_MONTH(v),
                         PyDateTime_GET_DAY(v),
                         PyDateTime_DATE_GET_HOUR(v),
                         PyDateTime_DATE_GET_MINUTE(v),
                         PyDateTime_DATE_GET_SECOND(v),
                         PyDateTime_DATE_GET_MICROSECOND(v),
                         PyDateTime_DATE_GET_FOLD(v)};
    for (const int part : parts) {
      out.Varint(static_cast<uint64_t>(part));
    }
  } else if (PyTime_CheckExact(v) && PyDateTime_TIME_GET_TZINFO(v) == Py_None) {
    out.Varint(kTime);
    const int parts[] = {PyDateTime_TIME_GET_HOUR(v), PyDateTime_TIME_GET_MINUTE(v),
                         PyDateTime_TIME_GET_SECOND(v), PyDateTime_TIME_GET_MICROSECOND(v),
                         PyDateTime_TIME_GET_FOLD(v)};
    for (const int part : parts) {
      out.Varint(static_cast<uint64_t>(part));
    }
  } else if (PyDelta_CheckExact(v)) {
    out.Varint(kDuration);
    // Python keeps these fields normalised, so they fall within the ranges read_value demands.
    out.Signed(PyDateTime_DELTA_GET_DAYS(v));
    out.Signed(PyDateTime_DELTA_GET_SECONDS(v));
    out.Signed(PyDateTime_DELTA_GET_MICROSECONDS(v));
  } else {
    glue::raise_type_error(glue::format(kUnsupported, type_name(value)));
  }
}

py::object read_category_value(native::CountsReader& in) {
  ensure_datetime_api();
  try {
    return read_value(in);
  } catch (py::error_already_set& e) {
    // A value its constructor refuses (a 30th of February, a malformed decimal text, invalid
    // UTF-8): the bytes are malformed.
    if (!e.matches(PyExc_Exception)) throw;
    // Errors outside Exception, such as KeyboardInterrupt, say nothing about the bytes and were
    // passed on above.
    throw native::MalformedCounts();
  }
}

}  // namespace vk::single_pass_miner
