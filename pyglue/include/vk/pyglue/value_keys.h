// Which trained category a payload value stands for: the one decision that every category test
// shares (the category, grouped range, grouped distribution and pair constraints, the drift
// model's encoding, the indirect-bias group counts), so that a rule just learned and the same
// rule read back from its JSON document find the same category for every value.
//
// A category is known by the text its document holds (what JSON makes of it as a mapping key:
// True -> "true", 10 -> "10", 1.5 -> "1.5", a date -> its str()), so a learned key and its stored
// text are one key. A payload value stands for a key when:
// - it is a text (or a str subclass, read as its text) equal to the key's text; the texts
//   "True"/"true" and "False"/"false" also stand for the boolean keys;
// - it is a boolean, and the key is that boolean (or the text "True"/"true", "False"/"false"),
//   else the number 1 or 0;
// - it is a number of any type (int, float, Decimal, numpy scalars, nullable dtypes) and the key
//   names the same number: integral numbers are one key whatever their type (10, 10.0,
//   Decimal("10"), "10", "10.0" as keys). A key the value equals exactly comes first: a key
//   written as a double's shortest text ("0.1") is that double and the decimal it writes, a key
//   written with more digits than a double holds ("0.100000000000000001", a decimal category) or
//   past a double's range ("1E-400") the decimal alone. Only where no key is the value itself
//   does a near match count: a Decimal or a long double stands for the key that is the double
//   nearest it (Decimal("0.1000000000000000055") for 0.1), a float32 or float16 value for a key
//   that rounds to it at its own precision. 1 and 0 also stand for true and false;
// - a key's text names a number when it is written as one ("10", "10.0", "1.50"), but a digit
//   string with a leading zero ("007") is a code and names none; a payload text is never read
//   as a number: it meets only its own text;
// - it is a date or time (Timestamp, datetime, date, numpy datetime64) whose text, or for a time
//   without a zone at midnight whose date's text, is the key's; a zone-aware time also stands for
//   the key of the same instant in another zone, unless the table compares text forms only. A time
//   in one of dateutil's zones is read as the same instant in the zoneinfo zone of that name.
// The first key in the table's order wins where several match; nulls stand for none.
//
// The key texts, the numbers and instants they name and the text index are native (key_texts.h);
// this header reads Python objects, and compiles into the module that includes it.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vk/native/bound_checks.h"
#include "vk/native/category_set.h"
#include "vk/native/key_texts.h"
#include "vk/native/keyed_hash.h"
#include "vk/pyglue/columns.h"
#include "vk/pyglue/payload_rows.h"
#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"
#include "vk/pyglue/rule_kinds.h"

namespace vk::pyglue::value_keys {

namespace py = pybind11;
using namespace pybind11::literals;

inline constexpr std::string_view kTrue = "true";
inline constexpr std::string_view kFalse = "false";

namespace detail {

using vk::pyglue::numpy_dtype_of;

// What a Decimal is, read from its own text, never int() or float() of it: a Decimal's exponent
// may lie far beyond any key (json.loads("1e400000", parse_float=Decimal) is 8 bytes).
inline native::DecimalValue read_decimal(py::handle value, const py::object& decimal_type) {
  // A subclass's str() may write anything: its value is what Decimal writes.
  py::object written = Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(decimal_type.ptr())
                           ? py::reinterpret_steal<py::object>(PyObject_Str(value.ptr()))
                           : decimal_type.attr("__str__")(value);
  if (!written) throw py::error_already_set();
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(written.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return native::ReadDecimalText(std::string_view(data, static_cast<std::size_t>(size)));
}

// Whether a time's zone is one of dateutil's: pandas reads such a time's instant from the time's
// own offset, but cannot convert it further (its normalize() fails inside pandas, for some zones
// its str() too).
inline bool is_dateutil_zone(py::handle zone) {
  for (py::handle cls : py::type::handle_of(zone).attr("__mro__")) {
    py::object module = py::getattr(cls, "__module__", py::none());
    if (PyUnicode_Check(module.ptr()) && truthy(module.attr("startswith")("dateutil."))) {
      return true;
    }
  }
  return false;
}

// The zoneinfo zone of the name a dateutil zone read from a zone file has ("Asia/Tokyo" for
// /usr/share/zoneinfo/Asia/Tokyo), or none.
inline py::object zoneinfo_of(py::handle zone) {
  py::object file = py::getattr(zone, "_filename", py::none());
  if (!PyUnicode_Check(file.ptr())) return py::none();
  // name = file.rpartition("zoneinfo/")[2]
  py::object name = py::tuple(file.attr("rpartition")("zoneinfo/"))[2];
  try {
    return module_attr("zoneinfo", "ZoneInfo")(name);
  } catch (py::error_already_set& e) {
    // No zone of that name (a KeyError), or no name a zone can have.
    if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_OSError)) {
      throw;
    }
  }
  return py::none();
}

// A time given in UTC, in `zone` (one of dateutil's): as the zoneinfo zone of that name, else
// at the offset `zone` gives that instant.
inline py::object in_readable_zone(const py::object& utc, py::handle zone) {
  py::object named = zoneinfo_of(zone);
  if (!named.is_none()) return utc.attr("tz_convert")(named);
  // offset = utc.floor("s").to_pydatetime().astimezone(zone).utcoffset(): dateutil's own
  // reading of a plain datetime, at whole seconds so that no nanosecond is dropped with a warning.
  py::object offset =
      utc.attr("floor")("s").attr("to_pydatetime")().attr("astimezone")(zone).attr("utcoffset")();
  if (offset.is_none()) return utc;
  return utc.attr("tz_convert")(module_attr("datetime", "timezone")(offset));
}

// A Timestamp in a zone of dateutil's as the same instant (pandas read it from the time's own
// offset) in a zone pandas converts (see in_readable_zone); any other as it is.
inline py::object in_readable_zone(py::object stamp) {
  py::object zone = stamp.attr("tz");
  if (zone.is_none() || !is_dateutil_zone(zone)) return stamp;
  return in_readable_zone(stamp.attr("tz_convert")("UTC"), zone);
}

// The times of a column in a zone of dateutil's as objects, each as in_readable_zone gives it:
// pandas cannot make objects of them itself. None for any other column.
inline std::optional<py::object> readable_times(py::handle column) {
  py::object dtype = column.attr("dtype");
  if (!py_isinstance(dtype, module_attr("pandas", "DatetimeTZDtype"))) return std::nullopt;
  py::object zone = dtype.attr("tz");
  if (!is_dateutil_zone(zone)) return std::nullopt;
  // utc = pd.Series(column, copy=False).dt.tz_convert("UTC")
  py::object utc = module_attr("pandas", "Series")(column, "copy"_a = false)
                       .attr("dt")
                       .attr("tz_convert")("UTC");
  py::object named = zoneinfo_of(zone);
  if (!named.is_none()) {
    return utc.attr("dt").attr("tz_convert")(named).attr("to_numpy")("dtype"_a = py::dtype("O"));
  }
  py::list times;
  for (py::handle stamp : utc.attr("to_numpy")("dtype"_a = py::dtype("O"))) {
    times.append(stamp.ptr() == module_attr("pandas", "NaT").ptr()
                     ? py::reinterpret_borrow<py::object>(stamp)
                     : in_readable_zone(py::reinterpret_borrow<py::object>(stamp), zone));
  }
  return import("numpy").attr("array")(times, "dtype"_a = py::dtype("O"));
}

}  // namespace detail

// The canonical key texts a value that is no text stands for, best first; none for a null. True
// when the value is a number or a boolean (its texts are number or boolean keys), false for a
// date or any other object (its texts are its own). May run a caller's code (a numpy or date
// value's own conversions): the caller holds `value`.
inline bool value_texts(py::handle value, std::vector<std::string>& out) {
  PyObject* v = value.ptr();
  if (v == Py_None) return true;
  // A boolean is also the number it equals, where no category is the boolean itself, as a
  // column of booleans reads it.
  if (PyBool_Check(v)) {
    out.emplace_back(v == Py_True ? kTrue : kFalse);
    out.emplace_back(v == Py_True ? "1" : "0");
    return true;
  }
  auto add_integer = [&out](const py::object& whole) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) {
      // An integer longer than any key's text meets none, and the interpreter would refuse to
      // write it (or take time growing with the square of its length).
      if (py::int_(whole.attr("bit_length")()).cast<std::int64_t>() > native::kMaxIntegerBits) {
        return;
      }
      PyObject* text = PyObject_Str(whole.ptr());
      if (text == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return;
      }
      out.push_back(py::reinterpret_steal<py::str>(text).cast<std::string>());
      return;
    }
    out.push_back(native::PyIntText(x));
    if (x == 0 || x == 1) out.emplace_back(x == 1 ? kTrue : kFalse);
  };
  auto add_real = [&out](double f) {
    std::string t = native::NumberText(f);
    if (t.empty()) return;
    out.push_back(std::move(t));
    if (f == 0.0 || f == 1.0) out.emplace_back(f == 1.0 ? kTrue : kFalse);
  };
  if (PyLong_CheckExact(v)) {
    add_integer(py::reinterpret_borrow<py::object>(value));
    return true;
  }
  if (PyFloat_CheckExact(v)) {
    add_real(PyFloat_AS_DOUBLE(v));
    return true;
  }
  py::object np = import("numpy");
  if (py_isinstance(value, np.attr("bool_"))) {
    const bool b = truthy(value);
    out.emplace_back(b ? kTrue : kFalse);
    out.emplace_back(b ? "1" : "0");
    return true;
  }
  if (py_isinstance(value, np.attr("integer")) || PyLong_Check(v)) {
    py::object whole = py::reinterpret_steal<py::object>(PyNumber_Index(v));
    if (!whole) throw py::error_already_set();
    add_integer(whole);
    return true;
  }
  if (py_isinstance(value, np.attr("floating"))) {
    const double f = plain_float(value).cast<double>();
    add_real(f);
    if (!py_isinstance(value, np.attr("float64")) && !py_isinstance(value, np.attr("longdouble")) &&
        std::isfinite(f)) {
      // A narrow float also stands for the shortest decimal of its own precision (numpy's str()
      // of a float32 0.1 is "0.1"), the number the training data most likely held.
      if (auto shortest = native::ParseDouble(py::str(value).cast<std::string>())) {
        std::string t = native::NumberText(*shortest);
        if (!t.empty() && t != out.back()) out.push_back(std::move(t));
      }
    }
    return true;
  }
  if (PyFloat_Check(v)) {
    add_real(PyFloat_AsDouble(v));
    return true;
  }
  if (PyComplex_Check(v) || py_isinstance(value, np.attr("complexfloating"))) {
    // A complex number with no imaginary part is the real number it equals.
    py::object imag = value.attr("imag");
    if (py_eq(imag, py::int_(0))) {
      add_real(plain_float(value.attr("real")).cast<double>());
      return true;
    }
  }
  py::object pd = import("pandas");
  if (v == pd.attr("NA").ptr() || v == pd.attr("NaT").ptr()) return true;
  py::object decimal_type = import("decimal").attr("Decimal");
  if (py_isinstance(value, decimal_type)) {
    // The key it equals exactly: its nearest double is the table's near match (number_code).
    const native::DecimalValue d = detail::read_decimal(value, decimal_type);
    if (d.kind == native::DecimalValue::Kind::kInfinite) {
      out.emplace_back(d.exact.negative ? "-inf" : "inf");
    } else if (d.kind == native::DecimalValue::Kind::kFinite) {
      const native::ExactDecimal& e = d.exact;
      if (!e.integral() || e.integer_digits() > native::kMaxIntegerDigits) {
        out.push_back(native::ExactKeyText(e, native::NearestDouble(e)));
      } else {
        out.push_back(e.IntegerText());
        if (e.digits.empty() || (e.digits == "1" && e.exponent == 0 && !e.negative)) {
          out.emplace_back(e.digits.empty() ? kFalse : kTrue);
        }
      }
    }
    return true;
  }
  if (py_isinstance(value, import("datetime").attr("date")) ||
      py_isinstance(value, np.attr("datetime64"))) {
    py::object stamp = pd.attr("Timestamp")(value);
    if (stamp.ptr() == pd.attr("NaT").ptr()) return false;
    stamp = detail::in_readable_zone(std::move(stamp));
    out.push_back(py::str(stamp).cast<std::string>());
    // A zone-aware time is never a date: its zone is not asked to normalize it.
    if (stamp.attr("tz").is_none() && py_eq(stamp, stamp.attr("normalize")())) {
      out.push_back(py::str(stamp.attr("date")()).cast<std::string>());
    }
    return false;
  }
  std::vector<py::object> owners;
  out.push_back(native::CanonicalKeyText(columns_detail::text_of(value, owners)));
  return false;
}

namespace detail {

struct InstantHash {
  std::size_t operator()(const native::Instant& t) const {
    return native::KeyedHash(static_cast<std::uint64_t>(t.seconds),
                             static_cast<std::uint64_t>(t.nanoseconds));
  }
};

}  // namespace detail

// The categories of a constraint (or of an encoder), in their order, and the key each payload
// value stands for.
class KeyTable {
 public:
  // How texts and numbers meet. kTexts: a category is its document text, so that the text "10"
  // and the number 10 are one key (the categories of a mapping's keys, which JSON turns into
  // texts). kValues: stored values keep their JSON type, so a text category is met by texts and
  // a number or boolean category by numbers and booleans (and by the texts of booleans); a text
  // category that writes a number or a boolean (a decimal category's "2.50", the "3" or "True"
  // of a writer that keeps every category as its text) is also met by numbers of that value or
  // by that boolean, never by another text.
  enum class Match { kTexts, kValues };

  // How a zone-aware time meets the keys. kInstants: also the key of the same instant written in
  // another zone (a payload in UTC against training in Europe/Berlin). kTexts: only the key of
  // its own text, for a table that compares text forms.
  enum class Zones { kInstants, kTexts };

  // `keys`: the categories, learned objects or the texts of a document alike; read once.
  explicit KeyTable(py::handle keys, Match match = Match::kTexts, Zones zones = Zones::kInstants)
      : match_(match) {
    py::tuple items = snapshot(keys);
    std::vector<py::object> owners;
    for (std::size_t i = 0; i < items.size(); ++i) {
      py::str text = kinds::document_key_text(items[i]);
      const std::string_view t = columns_detail::utf8_of(text, owners);
      const bool is_text = PyUnicode_Check(kinds::document_value(items[i]).ptr());
      if (match_ == Match::kTexts || is_text) {
        // As an exact str (a subclass's text copied): a lookup compares texts alone, as the index
        // of their UTF-8 does, and runs no caller's code.
        py::str exact = exact_text(text);
        if (!raw_texts_.contains(exact)) raw_texts_[exact] = py::int_(i);
      }
      add(t, static_cast<std::int32_t>(i), match_ == Match::kTexts || is_text,
          match_ == Match::kTexts || !is_text);
      if (zones == Zones::kInstants) {
        if (auto instant = native::ParseInstant(t)) {
          instants_.emplace(*instant, static_cast<std::int32_t>(i));
        }
      }
      owners.clear();
    }
    size_ = static_cast<std::int32_t>(items.size());
    build_numbers();
    if (!boolean_texts_.empty()) {
      // A boolean meets a text that writes it before the number it equals.
      true_code_ = boolean_code(true);
      false_code_ = boolean_code(false);
    }
  }

  std::int32_t size() const { return size_; }

  // The position of the first key that names neither a number nor a boolean, if any.
  std::optional<std::size_t> first_non_number() const { return first_non_number_; }

  // The key that a text stands for, or -1.
  std::int32_t find_text(std::string_view t) const {
    std::int32_t code = raw_.find(t);
    if (code >= 0) return code;
    if (auto b = native::BooleanText(t)) return canon_.find(*b ? kTrue : kFalse);
    return -1;
  }

  // The key that `value` stands for, or -1 (nulls included). May run a caller's code: the caller
  // holds `value`.
  std::int32_t find(py::handle value) const {
    PyObject* v = value.ptr();
    if (PyUnicode_Check(v)) {
      std::vector<py::object> owners;
      return find_text(columns_detail::utf8_of(value, owners));
    }
    if (!boolean_texts_.empty() && is_instance(v, numpy_bool_)) {
      return truthy(value) ? true_code_ : false_code_;
    }
    if (std::optional<std::int32_t> by_value = number_code(value)) return *by_value;
    std::vector<std::string> texts;
    const bool number = value_texts(value, texts);
    const native::TextIndex& index = number || match_ == Match::kTexts ? canon_ : raw_;
    for (const std::string& t : texts) {
      const std::int32_t code = index.find(t);
      if (code >= 0) return code;
    }
    if (!number && !instants_.empty() && !texts.empty()) return instant_code(value, texts.front());
    return -1;
  }

  // The key of each value of a column of objects, read in place (see rows::ObjectRows). With
  // `seen`, also which keys some value stands for (one flag per key).
  template <typename At>
  std::vector<std::int32_t> object_codes(std::size_t n, At&& item_at,
                                         std::vector<std::uint8_t>* seen = nullptr) const {
    std::vector<std::int32_t> codes(n);
    std::int32_t* out = codes.data();
    each_object_code(
        n, item_at, [](std::size_t) -> PyObject* { return nullptr; },
        [out](std::size_t i, std::int32_t code) { out[i] = code; }, seen);
    return codes;
  }

  // put(i, code) with the key of each value of a column of objects, in order, for a caller that
  // keeps less than the codes (a mask of the values that stand for no key). peek(i): the object
  // at i, or null, to be fetched into the cache ahead of its turn.
  template <typename At, typename Peek, typename Put>
  void each_object_code(std::size_t n, At&& item_at, Peek&& peek, Put&& put,
                        std::vector<std::uint8_t>* seen = nullptr) const {
    if (seen != nullptr) seen->assign(static_cast<std::size_t>(size_), 0);
    // Categories repeat a few objects: answers are remembered by object. A value of another
    // type than the plain ones may run a caller's code, which may replace values of the column
    // read in place: from the first such value on, each value is held while it is read.
    rows::RecentObjects<std::int64_t> recent;
    // Payloads decoded from JSON hold an object of its own in every row, scattered in memory:
    // each is fetched a few rows ahead, its header and the characters of a short text after it.
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < n; ++i) {
      if (const auto* ahead = reinterpret_cast<const char*>(peek(i + kAhead))) {
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + sizeof(PyASCIIObject));
      }
      PyObject* at = item_at(i);
      if (const std::int64_t* known = recent.find(at)) {
        put(i, static_cast<std::int32_t>(*known));
        continue;
      }
      // Held until it is remembered (once the cache holds objects): the code run on it may
      // replace it in the column, which then no longer keeps it alive.
      py::object held;
      const std::int32_t code = first_meeting(at, recent, held);
      recent.put(at, code);
      put(i, code);
      // A value met again was answered here first: its key is flagged already.
      if (seen != nullptr && code >= 0) (*seen)[static_cast<std::size_t>(code)] = 1;
    }
  }

  // The key of an object the loop meets for the first time (kept out of line: the loop's own
  // work is the lookup of objects met before). `held` takes a reference to it where code of the
  // caller's may run.
  [[gnu::noinline]] std::int32_t first_meeting(PyObject* at,
                                               rows::RecentObjects<std::int64_t>& recent,
                                               py::object& held) const {
    if (PyUnicode_CheckExact(at)) {
      // An exact text runs no caller's code. An ASCII one (most labels) is its own UTF-8: its
      // bytes are looked up in place.
      if (PyUnicode_IS_COMPACT_ASCII(at)) {
        return find_text(std::string_view(static_cast<const char*>(PyUnicode_DATA(at)),
                                          static_cast<std::size_t>(PyUnicode_GET_LENGTH(at))));
      }
      // Any other is compared with the key texts in the interpreter's own dict of them, without
      // a UTF-8 copy.
      PyObject* hit = PyDict_GetItemWithError(raw_texts_.ptr(), at);
      if (hit != nullptr) return static_cast<std::int32_t>(PyLong_AsLong(hit));
      if (PyErr_Occurred()) throw py::error_already_set();
      // The dict holds every key text, and the texts of booleans are ASCII: a text beyond ASCII
      // that the dict misses stands for no key.
      if (PyUnicode_IS_READY(at) && !PyUnicode_IS_ASCII(at)) return -1;
      std::vector<py::object> owners;
      return find_text(columns_detail::utf8_of(at, owners));
    }
    if (!rows::runs_no_caller_code(at)) recent.hold();
    held = recent.keep(at);
    return find(at);
  }

  std::vector<std::int32_t> object_codes(const rows::ObjectRows& objects,
                                         std::vector<std::uint8_t>* seen = nullptr) const {
    std::vector<std::int32_t> codes(objects.size());
    std::int32_t* out = codes.data();
    each_object_code(
        objects, [out](std::size_t i, std::int32_t code) { out[i] = code; }, seen);
    return codes;
  }

  // The same over the checked rows of a column of objects, each fetched a few rows ahead.
  template <typename Put>
  void each_object_code(const rows::ObjectRows& objects, Put&& put,
                        std::vector<std::uint8_t>* seen = nullptr) const {
    each_object_code(
        objects.size(), [&objects](std::size_t i) { return objects[i]; },
        [&objects](std::size_t i) { return objects.peek(i); }, put, seen);
  }

  // The key of each value of a column (a Series or an array): numeric columns natively, any
  // other value by value.
  std::vector<std::int32_t> codes(py::handle column) const {
    py::object dtype = column.attr("dtype");
    if (py::isinstance<py::dtype>(dtype)) {
      const auto numpy_dtype = py::reinterpret_borrow<py::dtype>(dtype);
      if (auto out = numeric_codes(column, numpy_dtype.kind(), numpy_dtype.itemsize())) {
        return std::move(*out);
      }
    } else if (auto out = masked_codes(column)) {
      return std::move(*out);
    } else if (auto out = categorical_codes(column)) {
      return std::move(*out);
    }
    // values = numpy.asarray(column.to_numpy(dtype=object) or column, dtype=object)
    py::object values = py::reinterpret_borrow<py::object>(column);
    if (std::optional<py::object> times = detail::readable_times(column)) {
      values = std::move(*times);
    } else if (py::hasattr(column, "to_numpy")) {
      values = column.attr("to_numpy")("dtype"_a = py::dtype("O"));
    }
    py::array objects = py::reinterpret_borrow<py::array>(
        import("numpy").attr("ascontiguousarray")(values, "dtype"_a = py::dtype("O")));
    auto* items = static_cast<PyObject* const*>(objects.data());
    return object_codes(static_cast<std::size_t>(objects.size()),
                        [items](std::size_t i) { return items[i]; });
  }

 private:
  void add(std::string_view t, std::int32_t code, bool as_text, bool as_value) {
    if (as_text) raw_.emplace(std::string(t), code);
    if (!as_value) {
      // kValues: a text that writes a boolean is also that boolean's key, one that writes a
      // number (a decimal category's "2.50") also that number's, for the values that are no
      // texts; a payload text still meets only its own text.
      if (auto b = native::BooleanText(t)) {
        boolean_texts_.emplace(std::string(*b ? kTrue : kFalse), code);
        return;
      }
      if (!native::NumberKey(t)) return;
    }
    std::string c = native::CanonicalKeyText(t);
    if (!first_non_number_ && !names_number(c)) first_non_number_ = static_cast<std::size_t>(code);
    if (canon_.emplace(c, code).second) canon_order_.emplace_back(std::move(c), code);
  }

  // The keys that name numbers, in key order, for numeric columns; the booleans after them,
  // since 1 and 0 stand for a number key before a boolean one. A double meets a key that is
  // exactly it; a float32 value first such a key, then one that rounds to it at float32's
  // precision.
  void build_numbers() {
    std::vector<std::pair<std::string, std::int32_t>> booleans;
    // Each number key's double, exact or nearest, for float32's rounding.
    std::vector<std::pair<double, std::int32_t>> nearest;
    for (const auto& [c, code] : canon_order_) {
      if (c == kTrue || c == kFalse) {
        booleans.emplace_back(c, code);
        continue;
      }
      if (native::IsIntegerText(c)) {
        const std::int64_t digits = static_cast<std::int64_t>(c.size()) - (c.front() == '-');
        max_integer_digits_ = std::max(max_integer_digits_, digits);
        if (auto x = native::ParseInt64(c)) {
          integers_.push_back(*x);
          integer_codes_.push_back(code);
        }
        // An integer a double holds exactly is also that double (1e20 and -2**63 too).
        if (auto f = native::ParseDouble(c); f && std::isfinite(*f)) {
          if (native::NumberText(*f) == c) {
            reals_.push_back(*f);
            real_codes_.push_back(code);
          }
          nearest.emplace_back(*f, code);
        }
        continue;
      }
      if (c == "inf" || c == "-inf") {
        reals_.push_back(c == "inf" ? HUGE_VAL : -HUGE_VAL);
        real_codes_.push_back(code);
        nearest.emplace_back(reals_.back(), code);
        continue;
      }
      // The digits of the longest decimal key, which bound those a long double is read with.
      if (auto e = native::ParseExact(c); e && native::NumberKey(c)) {
        if (e->integral()) {
          max_integer_digits_ = std::max(max_integer_digits_, e->integer_digits());
        } else {
          max_fraction_digits_ = std::max(max_fraction_digits_, -e->exponent);
        }
      }
      auto f = native::ParseDouble(c);
      if (!f || !std::isfinite(*f)) continue;
      // A double's shortest text is that double; a longer decimal only where it is the double
      // exactly. Any other text that reads as a number ("007") names none.
      if (c != native::PyFloatText(*f)) {
        if (!native::NumberKey(c)) continue;
        if (!native::IsExactly(*native::ParseExact(c), *f)) {
          nearest.emplace_back(*f, code);
          continue;
        }
      }
      reals_.push_back(*f);
      real_codes_.push_back(code);
      nearest.emplace_back(*f, code);
    }
    for (const auto& [c, code] : booleans) {
      const bool b = c == kTrue;
      integers_.push_back(b ? 1 : 0);
      integer_codes_.push_back(code);
      reals_.push_back(b ? 1.0 : 0.0);
      real_codes_.push_back(code);
    }
    integer_index_.reserve(integers_.size());
    for (std::size_t k = 0; k < integers_.size(); ++k) {
      integer_index_.emplace(integers_[k], integer_codes_[k]);
    }
    narrow_reals_ = reals_;
    narrow_codes_ = real_codes_;
    for (const auto& [f, code] : nearest) {
      narrow_reals_.push_back(native::Float32Rounded(f));
      narrow_codes_.push_back(code);
    }
    index_reals(reals_, real_codes_, 0, real_index_);
    // A float32 scalar looks up real_index_ first: only the rounded keys here.
    index_reals(narrow_reals_, narrow_codes_, reals_.size(), rounded_index_);
    true_code_ = first_of({kTrue, "1"});
    false_code_ = first_of({kFalse, "0"});
  }

  // The first code of each double from position `from` on, both zeros as one.
  static void index_reals(
      const std::vector<double>& reals, const std::vector<std::int32_t>& codes, std::size_t from,
      std::unordered_map<std::uint64_t, std::int32_t, native::KeyedWordHash>& index) {
    index.reserve(reals.size() - from);
    for (std::size_t k = from; k < reals.size(); ++k) {
      const double r = reals[k] == 0.0 ? 0.0 : reals[k];
      index.emplace(std::bit_cast<std::uint64_t>(r), codes[k]);
    }
  }

  // The key of a boolean: the boolean's own key, else a text that writes it, else the number 1
  // (0).
  std::int32_t boolean_code(bool b) const {
    std::int32_t code = canon_.find(b ? kTrue : kFalse);
    if (code < 0) code = boolean_texts_.find(b ? kTrue : kFalse);
    if (code < 0) code = canon_.find(b ? "1" : "0");
    return code;
  }

  static bool names_number(const std::string& c) {
    return c == kTrue || c == kFalse || native::NumberKey(c).has_value();
  }

  std::int32_t first_of(std::initializer_list<std::string_view> texts) const {
    for (std::string_view t : texts) {
      const std::int32_t code = canon_.find(t);
      if (code >= 0) return code;
    }
    return -1;
  }

  // The key of a boolean, integer, double, float32, long double or Decimal, found by value rather
  // than through its text (what value_texts would find); none for the values left to the text path
  // (other types, integers past int64).
  std::optional<std::int32_t> number_code(py::handle value) const {
    PyObject* v = value.ptr();
    if (PyBool_Check(v)) return v == Py_True ? true_code_ : false_code_;
    if (PyLong_CheckExact(v) || (!PyFloat_Check(v) && is_instance(v, numpy_integer_))) {
      py::object whole = py::reinterpret_steal<py::object>(PyNumber_Index(v));
      if (!whole) throw py::error_already_set();
      int overflow = 0;
      const long long x = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
      if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
      if (overflow != 0) return std::nullopt;
      return integer_code(x);
    }
    if (PyFloat_CheckExact(v) || is_instance(v, numpy_float64_)) {
      return real_code(PyFloat_AsDouble(v), real_index_);
    }
    if (is_instance(v, decimal_)) return decimal_code(value);
    if (is_instance(v, numpy_float32_)) {
      const double f = PyFloat_AsDouble(v);
      if (f == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      const std::int32_t code = real_code(f, real_index_);
      return code >= 0 ? code : real_code(f, rounded_index_);
    }
    if (is_instance(v, numpy_longdouble_)) return long_double_code(value);
    return std::nullopt;
  }

  // A long double: the key it equals exactly, else the key that is the double nearest it. None
  // where numpy's long double is no C++ long double.
  std::optional<std::int32_t> long_double_code(py::handle value) const {
    Py_buffer view;
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_FORMAT) != 0) {
      PyErr_Clear();
      return std::nullopt;
    }
    long double x = 0;
    const bool same = view.len == static_cast<Py_ssize_t>(sizeof x) && view.format != nullptr &&
                      std::string_view(view.format) == "g";
    if (same) std::memcpy(&x, view.buf, sizeof x);
    PyBuffer_Release(&view);
    if (!same) return std::nullopt;
    const double f = native::NearestDoubleOf(x);
    if (static_cast<long double>(f) != x) {
      // More digits than a double holds (a whole number past 2**53, a finer fraction).
      if (auto e = native::ExactOfLongDouble(x, max_integer_digits_, max_fraction_digits_)) {
        const std::int32_t code = canon_.find(native::ExactKeyText(*e, f));
        if (code >= 0) return code;
      }
    }
    return real_code(f, real_index_);
  }

  // The key a double stands for in `index` (reals_ or narrow_reals_), or -1.
  static std::int32_t real_code(
      double f,
      const std::unordered_map<std::uint64_t, std::int32_t, native::KeyedWordHash>& index) {
    if (std::isnan(f)) return -1;
    auto it = index.find(std::bit_cast<std::uint64_t>(f == 0.0 ? 0.0 : f));
    return it == index.end() ? -1 : it->second;
  }

  // A Decimal: the key it equals exactly, else the key that is the double nearest it (for an
  // integral one, only where it is written as that double's shortest text: an integer past 2**53
  // is not the double next to it).
  std::int32_t decimal_code(py::handle value) const {
    const native::DecimalValue d = detail::read_decimal(value, decimal_);
    if (d.kind == native::DecimalValue::Kind::kNull) return -1;
    if (d.kind == native::DecimalValue::Kind::kInfinite) {
      return real_code(d.exact.negative ? -HUGE_VAL : HUGE_VAL, real_index_);
    }
    const native::ExactDecimal& e = d.exact;
    if (e.integral() && e.integer_digits() <= 18) {
      // Read without making an integer of it; a double holds it exactly, so no key is nearer.
      std::int64_t x = 0;
      for (char c : e.digits) x = x * 10 + (c - '0');
      for (std::int64_t k = 0; k < e.exponent; ++k) x *= 10;
      const std::int32_t code = integer_code(e.negative ? -x : x);
      if (code >= 0 || e.integer_digits() <= 15) return code;
    }
    const double f = native::NearestDouble(e);
    std::int32_t code = -1;
    if (!e.integral() || e.integer_digits() > native::kMaxIntegerDigits) {
      // Past a double's range too: a key that writes such a decimal is its own ("1E-400").
      code = canon_.find(native::ExactKeyText(e, f));
    } else if (e.integer_digits() > 18 && e.integer_digits() <= max_integer_digits_) {
      code = canon_.find(e.IntegerText());
    }
    if (code >= 0 || !std::isfinite(f)) return code;
    if (e.integral() && !native::IsShortestText(e, f)) return -1;
    // The keys that are doubles (and true, false for 1, 0); a key of more digits than a double
    // holds is a decimal, which meets no near match.
    return real_code(f, real_index_);
  }

  static bool is_instance(PyObject* v, const py::object& cls) {
    if (Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(cls.ptr())) return true;
    const int answer = PyObject_IsInstance(v, cls.ptr());
    if (answer < 0) throw py::error_already_set();
    return answer == 1;
  }

  // The key of the instant a zone-aware date or time names by its text, or -1.
  std::int32_t instant_code(py::handle value, std::string_view text) const {
    auto instant = native::ParseInstant(text);
    if (!instant) return -1;
    // Only a time: an object of another type whose text reads as one is none.
    if (!is_instance(value.ptr(), datetime_date_)) return -1;
    auto it = instants_.find(*instant);
    return it == instants_.end() ? -1 : it->second;
  }

  std::int32_t integer_code(std::int64_t x) const {
    auto it = integer_index_.find(x);
    return it == integer_index_.end() ? -1 : it->second;
  }

  std::vector<std::int32_t> integer_codes(std::span<const std::int64_t> values) const {
    py::gil_scoped_release release;
    return native::LookupCodes(values, integers_, integer_codes_);
  }

  // `width`: 8 for doubles; 4 for float32 values widened to double, which stand for a key they
  // equal, else for one that rounds to them at float32's precision.
  std::vector<std::int32_t> real_codes(std::span<const double> values, int width) const {
    const bool narrow = width == 4;
    py::gil_scoped_release release;
    return native::LookupCodes(values, narrow ? narrow_reals_ : reals_,
                               narrow ? narrow_codes_ : real_codes_);
  }

  std::vector<std::int32_t> boolean_codes(std::span<const bool> values) const {
    std::vector<std::int32_t> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i] ? true_code_ : false_code_;
    return out;
  }

  // Columns of numpy's bool, integer and float dtypes; none for the rest (unsigned integers past
  // int64, float16 and long double go value by value).
  std::optional<std::vector<std::int32_t>> numeric_codes(py::handle column, char kind,
                                                         py::ssize_t itemsize) const {
    py::object values = py::hasattr(column, "to_numpy")
                            ? column.attr("to_numpy")()
                            : py::reinterpret_borrow<py::object>(column);
    switch (kind) {
      case 'b': {
        auto array = ensure_array<bool, py::array::c_style | py::array::forcecast>(values);
        return boolean_codes(span_of(array));
      }
      case 'i': {
        auto array = ensure_array<std::int64_t, py::array::c_style | py::array::forcecast>(values);
        return integer_codes(span_of(array));
      }
      case 'u': {
        auto array = ensure_array<std::uint64_t, py::array::c_style | py::array::forcecast>(values);
        for (std::uint64_t v : span_of(array)) {
          if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        }
        auto signed_array =
            ensure_array<std::int64_t, py::array::c_style | py::array::forcecast>(values);
        return integer_codes(span_of(signed_array));
      }
      case 'f': {
        if (itemsize != 8 && itemsize != 4) return std::nullopt;
        auto array = ensure_array<double, py::array::c_style | py::array::forcecast>(values);
        return real_codes(span_of(array), static_cast<int>(itemsize));
      }
      default:
        return std::nullopt;
    }
  }

  // pandas' nullable Int, UInt, Float and boolean columns: their values natively, -1 at nulls.
  std::optional<std::vector<std::int32_t>> masked_codes(py::handle column) const {
    if (!py::hasattr(column, "to_numpy") || !py::hasattr(column, "isna")) return std::nullopt;
    py::object dtype = column.attr("dtype");
    if (!py_isinstance(dtype, module_attr("pandas.api.extensions", "ExtensionDtype"))) {
      return std::nullopt;
    }
    std::optional<py::dtype> base = detail::numpy_dtype_of(dtype);
    if (!base) return std::nullopt;
    const py::dtype numpy_dtype = *base;
    const char kind = numpy_dtype.kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') return std::nullopt;
    if (!py::hasattr(column, "hasnans") || !truthy(column.attr("hasnans"))) {
      // No null (the payload checks drop them first): the values as they are.
      return numeric_codes(column.attr("to_numpy")("dtype"_a = numpy_dtype), kind,
                           numpy_dtype.itemsize());
    }
    py::object fill = kind == 'b' ? py::object(py::bool_(false)) : py::object(py::int_(0));
    py::object values = column.attr("to_numpy")("dtype"_a = numpy_dtype, "na_value"_a = fill);
    auto null = ensure_array<bool, py::array::c_style | py::array::forcecast>(
        column.attr("isna")().attr("to_numpy")("dtype"_a = py::dtype::of<bool>()));
    auto out = numeric_codes(values, kind, numpy_dtype.itemsize());
    if (!out) return std::nullopt;
    if (static_cast<std::size_t>(null.size()) != out->size()) return std::nullopt;
    for (std::size_t i = 0; i < out->size(); ++i) {
      if (null.data()[i]) (*out)[i] = -1;
    }
    return out;
  }

  // A pandas categorical column: each category is read once, and the rows take their
  // category's key through the column's own codes (-1 at nulls).
  std::optional<std::vector<std::int32_t>> categorical_codes(py::handle column) const {
    if (!py_isinstance(column, module_attr("pandas", "Series")) ||
        !py_isinstance(column.attr("dtype"), module_attr("pandas", "CategoricalDtype"))) {
      return std::nullopt;
    }
    py::object cat = column.attr("cat");
    std::vector<std::int32_t> of_category = codes(cat.attr("categories"));
    auto rows = ensure_array<std::int64_t, py::array::c_style | py::array::forcecast>(
        cat.attr("codes").attr("to_numpy")());
    std::vector<std::int32_t> out(static_cast<std::size_t>(rows.size()), -1);
    const std::int64_t* data = rows.data();
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::int64_t c = data[i];
      if (c >= 0 && static_cast<std::size_t>(c) < of_category.size()) {
        out[i] = of_category[static_cast<std::size_t>(c)];
      }
    }
    return out;
  }

  Match match_;
  // The classes a value's type is tested against, looked up once.
  py::object numpy_integer_ = module_attr("numpy", "integer");
  py::object numpy_float64_ = module_attr("numpy", "float64");
  py::object numpy_float32_ = module_attr("numpy", "float32");
  py::object numpy_longdouble_ = module_attr("numpy", "longdouble");
  py::object datetime_date_ = module_attr("datetime", "date");
  py::object numpy_bool_ = module_attr("numpy", "bool_");
  py::object decimal_ = module_attr("decimal", "Decimal");
  // The key texts as the interpreter's exact texts (the first key of each text), for payload
  // texts beyond ASCII.
  py::dict raw_texts_;
  std::int32_t size_ = 0;
  native::TextIndex raw_;
  native::TextIndex canon_;
  native::TextIndex boolean_texts_;  // kValues: "true"/"false" -> the first text key writing it
  std::vector<std::pair<std::string, std::int32_t>> canon_order_;
  std::vector<std::int64_t> integers_;
  std::vector<std::int32_t> integer_codes_;
  std::vector<double> reals_;
  std::vector<std::int32_t> real_codes_;
  // The doubles of float32 values: reals_, then each number key rounded to float32.
  std::vector<double> narrow_reals_;
  std::vector<std::int32_t> narrow_codes_;
  std::unordered_map<std::int64_t, std::int32_t, native::KeyedWordHash> integer_index_;
  std::unordered_map<std::uint64_t, std::int32_t, native::KeyedWordHash> real_index_;
  // Each number key's double rounded to float32, for float32 values no key equals.
  std::unordered_map<std::uint64_t, std::int32_t, native::KeyedWordHash> rounded_index_;
  // The digits of the longest integer key, and the most digits after the point of any key.
  std::int64_t max_integer_digits_ = 0;
  std::int64_t max_fraction_digits_ = 0;
  // The keys that name zone-aware times, by instant.
  std::unordered_map<native::Instant, std::int32_t, detail::InstantHash> instants_;
  // The keys of True and False: the key "true" ("false"), else the number 1 (0).
  std::int32_t true_code_ = -1;
  std::int32_t false_code_ = -1;
  std::optional<std::size_t> first_non_number_;
};

// Which of `keys` keys some row's code names: one flag per key.
inline std::vector<std::uint8_t> present_keys(std::span<const std::int32_t> codes,
                                              std::size_t keys) {
  // Slot 0 takes the rows of no key, so the loop needs no branch.
  std::vector<std::uint8_t> seen(keys + 1, 0);
  {
    py::gil_scoped_release release;
    for (std::int32_t code : codes) seen[static_cast<std::size_t>(code + 1)] = 1;
  }
  return std::vector<std::uint8_t>(seen.begin() + 1, seen.end());
}

// 'i' for a column of integers, 'f' for one of real numbers (numpy's, pandas' nullable ones, or
// a categorical column of such categories), 0 for any other column.
inline char number_kind(py::handle column) {
  py::object dtype = column.attr("dtype");
  if (py_isinstance(dtype, module_attr("pandas", "CategoricalDtype"))) {
    dtype = dtype.attr("categories").attr("dtype");
  }
  if (!py::isinstance<py::dtype>(dtype)) {
    std::optional<py::dtype> base = detail::numpy_dtype_of(dtype);
    if (!base) return 0;
    dtype = *base;
  }
  const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
  if (kind == 'i' || kind == 'u') return 'i';
  if (kind == 'f' || kind == 'c') return 'f';
  return 0;
}

// Keys compared with a column of numbers are converted to the column's type, which fails for a
// key that names no number (a text category against an integer column): the position of the
// first such key and the error that int() or float() raises for it. None for other columns, and
// where every key names a number or a boolean (or converts all the same).
struct KeyFailure {
  std::size_t position;
  py::error_already_set error;
};

inline std::optional<KeyFailure> key_conversion_failure(const KeyTable& table,
                                                        const py::tuple& keys, py::handle column) {
  std::optional<std::size_t> position = table.first_non_number();
  if (!position || *position >= keys.size()) return std::nullopt;
  const char kind = number_kind(column);
  if (kind == 0) return std::nullopt;
  try {
    import("builtins").attr(kind == 'i' ? "int" : "float")(keys[*position]);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    return KeyFailure{*position, std::move(e)};
  }
  return std::nullopt;
}

}  // namespace vk::pyglue::value_keys
