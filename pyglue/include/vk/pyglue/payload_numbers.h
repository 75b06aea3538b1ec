// How a payload column is read for comparison with learned numeric bounds (a range, a fitted
// distribution's band): the one reading that the distribution, range and grouped kinds share, so
// that a rule just learned and the same rule read back from its document compare the same numbers.
//
// Payloads arrive decoded by someone else, so a numeric column often holds its numbers in another
// type than the training frame did. Every number stands for its value:
// - numpy's bool, integer and float columns are returned as they are: each kind keeps its own
//   native comparison for them (a float32 column at the precision that kind gives it today);
// - pandas' nullable Int, UInt, Float and boolean columns become numpy columns of the same values,
//   nulls staying nulls (NaN in a float column);
// - any other column (objects, categories, texts, dates) is read value by value: ints, floats,
//   booleans and numpy scalars as their values, a Decimal as the float nearest it (what
//   json.loads(..., parse_float=Decimal) gives for 0.1 stands for 0.1) and an integral one as its
//   integer, a category of integers as its own integers (nulls or not), other numbers.Integral /
//   numbers.Real objects through int() / float(); None, NaN, pandas' NA and NaT are nulls. The
//   values then form a numpy column: int64 when all are integers that int64 holds, float32 when
//   all are numpy float32 (or float16) scalars (a float32 column's comparison), float64 when a
//   double holds every value exactly, else plain Python ints and floats, which the kinds compare
//   exactly one by one.
// A value that is no number (a text, a date, any other object) cannot be compared with a bound:
// a ValueError that names the column and never shows the value.
//
// Header-only: it compiles into the module that includes it.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"

namespace vk::pyglue::payload_numbers {

namespace py = pybind11;
using namespace pybind11::literals;

inline constexpr const char* kNotNumbers =
    "The values of column {!r} must be numbers to be compared with its learned bounds";

namespace detail {

constexpr double kTwoPow53 = 9007199254740992.0;
constexpr std::int64_t kMaxExactInteger = std::int64_t{1} << 53;

// What a value's type makes of it; decided once per type met in a column.
enum class Form : std::uint8_t {
  kReal,        // a float or float subclass (numpy's float64 included): its double
  kInteger,     // an int or int subclass, numpy's integers, numbers.Integral: operator.index()
  kBoolean,     // bool, numpy.bool_
  kNarrowReal,  // numpy float32 / float16: its value, compared at float32's precision
  kWideReal,    // numpy long double, numbers.Real: float()
  kDecimal,
  kComplex,    // a number only when its imaginary part is 0
  kMaybeNull,  // numpy datetime64 / timedelta64: NaT is a null, any other value is no number
  kNoNumber,
};

inline Form form_of(PyObject* item) {
  if (PyFloat_Check(item)) return Form::kReal;
  if (PyBool_Check(item)) return Form::kBoolean;
  if (PyLong_Check(item)) return Form::kInteger;
  py::handle value(item);
  py::object np = import("numpy");
  if (py_isinstance(value, np.attr("bool_"))) return Form::kBoolean;
  if (py_isinstance(value, np.attr("integer"))) return Form::kInteger;
  if (py_isinstance(value, np.attr("float32")) || py_isinstance(value, np.attr("float16"))) {
    return Form::kNarrowReal;
  }
  if (py_isinstance(value, np.attr("floating"))) return Form::kWideReal;
  if (PyComplex_Check(item) || py_isinstance(value, np.attr("complexfloating"))) {
    return Form::kComplex;
  }
  if (py_isinstance(value, np.attr("datetime64")) || py_isinstance(value, np.attr("timedelta64"))) {
    return Form::kMaybeNull;
  }
  if (py_isinstance(value, import("decimal").attr("Decimal"))) return Form::kDecimal;
  py::object numbers = import("numbers");
  if (py_isinstance(value, numbers.attr("Integral"))) return Form::kInteger;
  if (py_isinstance(value, numbers.attr("Real"))) return Form::kWideReal;
  return Form::kNoNumber;
}

// Columns repeat a few types: the last ones met are remembered.
class Forms {
 public:
  Form of(PyObject* item) {
    PyTypeObject* type = Py_TYPE(item);
    for (const auto& [known, form] : seen_) {
      if (known == type) return form;
    }
    const Form form = form_of(item);
    // Held: a type compared by address must not be freed and its address reused meanwhile.
    held_.push_back(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type)));
    seen_.emplace_back(type, form);
    return form;
  }

 private:
  std::vector<std::pair<PyTypeObject*, Form>> seen_;
  std::vector<py::object> held_;
};

[[noreturn]] inline void no_number(py::handle name) {
  throw py::value_error(py::str(kNotNumbers).format(name).cast<std::string>());
}

// The values of a column of objects, as read so far.
class Reading {
 public:
  explicit Reading(std::size_t n) : reals_(n), integers_(n), kinds_(n, kReal) {}

  void null(std::size_t i) {
    reals_[i] = std::numeric_limits<double>::quiet_NaN();
    kinds_[i] = kNull;
    all_integers_ = false;
  }
  void real(std::size_t i, double v, bool narrow) {
    reals_[i] = v;
    all_integers_ = false;
    all_narrow_ = all_narrow_ && narrow;
    any_number_ = true;
  }
  // An integer, exact or beyond int64 (`whole` an int object then).
  void integer(std::size_t i, py::handle whole) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) {
      kinds_[i] = kBig;
      big_.emplace_back(i, py::reinterpret_borrow<py::object>(whole));
      reals_[i] = PyLong_AsDouble(whole.ptr());
      if (reals_[i] == -1.0 && PyErr_Occurred()) PyErr_Clear();
      all_integers_ = false;
      all_narrow_ = false;
      any_number_ = true;
      inexact_ = true;
    } else {
      integer(i, static_cast<std::int64_t>(x));
    }
  }
  void integer(std::size_t i, std::int64_t x) {
    integers_[i] = x;
    reals_[i] = static_cast<double>(x);
    kinds_[i] = kInteger;
    all_narrow_ = false;
    any_number_ = true;
    // On the integer: 2^53 + 1 rounds to a double of 2^53, which a test of the double would pass.
    if (x > kMaxExactInteger || x < -kMaxExactInteger) inexact_ = true;
  }

  // The values as a numpy array (see the top of this file for which).
  py::array finish() const {
    const auto n = static_cast<py::ssize_t>(reals_.size());
    if (all_integers_) return copied<std::int64_t>(integers_);
    if (all_narrow_ && any_number_) {
      py::array_t<float> out(n);
      float* data = out.mutable_data();
      for (std::size_t i = 0; i < reals_.size(); ++i) data[i] = static_cast<float>(reals_[i]);
      return out;
    }
    if (!inexact_) return copied<double>(reals_);
    // Plain Python numbers, so that integers beyond a double's precision compare exactly.
    py::array out(py::dtype("O"), {n}, {});
    auto* items = static_cast<PyObject**>(out.mutable_data());
    std::size_t next_big = 0;
    for (std::size_t i = 0; i < reals_.size(); ++i) {
      py::object item;
      switch (kinds_[i]) {
        case kNull:
          item = py::none();
          break;
        case kInteger:
          item = py::int_(integers_[i]);
          break;
        case kBig:
          item = big_[next_big++].second;
          break;
        default:
          item = py::float_(reals_[i]);
      }
      // The new array holds None in every slot.
      Py_XDECREF(items[i]);
      items[i] = item.release().ptr();
    }
    return out;
  }

 private:
  enum Kind : std::uint8_t { kReal, kInteger, kBig, kNull };

  template <typename T>
  static py::array copied(const std::vector<T>& values) {
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(T));
    return out;
  }

  std::vector<double> reals_;
  std::vector<std::int64_t> integers_;
  std::vector<Kind> kinds_;
  std::vector<std::pair<std::size_t, py::object>> big_;
  bool all_integers_ = true;
  bool all_narrow_ = true;
  bool any_number_ = false;
  bool inexact_ = false;  // an integer that a double does not hold exactly
};

// A Decimal: its integer when integral beyond a double's precision, else the float nearest it.
inline void read_decimal(Reading& reading, std::size_t i, py::handle value) {
  PyObject* as_float = PyNumber_Float(value.ptr());
  if (as_float == nullptr) {
    // A signalling NaN refuses float(); any NaN is a null.
    py::error_already_set error;
    if (!truthy(value.attr("is_nan")())) throw error;
    reading.null(i);
    return;
  }
  const double f = PyFloat_AS_DOUBLE(as_float);
  Py_DECREF(as_float);
  if (std::isnan(f)) {
    reading.null(i);
    return;
  }
  if (std::isfinite(f) && std::fabs(f) >= kTwoPow53 &&
      py_eq(value, value.attr("to_integral_value")())) {
    reading.integer(i, import("builtins").attr("int")(value));
    return;
  }
  reading.real(i, f, false);
}

// Reads the values of a column of objects one by one.
class Reader {
 public:
  Reader(std::size_t n, py::handle name)
      : reading_(n),
        name_(name),
        na_(module_attr("pandas", "NA").ptr()),
        nat_(module_attr("pandas", "NaT").ptr()) {}

  void read(std::size_t i, PyObject* item) {
    // The interpreter's own numbers first: they run no caller's code and need not be held.
    if (PyFloat_CheckExact(item)) {
      reading_.real(i, PyFloat_AS_DOUBLE(item), false);
      return;
    }
    if (PyLong_CheckExact(item)) {
      int overflow = 0;
      const long long x = PyLong_AsLongLongAndOverflow(item, &overflow);
      if (overflow == 0) {
        reading_.integer(i, static_cast<std::int64_t>(x));
        return;
      }
    }
    if (item == Py_None || item == na_ || item == nat_) {
      reading_.null(i);
      return;
    }
    // Anything else may run a caller's code (its conversions), which may replace values of the
    // column being read: the value is held while it is read.
    const py::object value = py::reinterpret_borrow<py::object>(item);
    switch (forms_.of(item)) {
      case Form::kReal:
        reading_.real(i, PyFloat_AsDouble(item), false);
        return;
      case Form::kBoolean:
        reading_.integer(i, static_cast<std::int64_t>(truthy(value) ? 1 : 0));
        return;
      case Form::kInteger: {
        py::object whole = py::reinterpret_steal<py::object>(PyNumber_Index(item));
        if (!whole) throw py::error_already_set();
        reading_.integer(i, whole);
        return;
      }
      case Form::kNarrowReal:
        reading_.real(i, plain_float(value).cast<double>(), true);
        return;
      case Form::kWideReal:
        reading_.real(i, plain_float(value).cast<double>(), false);
        return;
      case Form::kDecimal:
        read_decimal(reading_, i, value);
        return;
      case Form::kComplex:
        if (py_eq(value.attr("imag"), py::int_(0))) {
          reading_.real(i, plain_float(value.attr("real")).cast<double>(), false);
          return;
        }
        no_number(name_);
      case Form::kMaybeNull:
        if (truthy(import("numpy").attr("isnat")(value))) {
          reading_.null(i);
          return;
        }
        no_number(name_);
      case Form::kNoNumber:
        no_number(name_);
    }
  }

  py::array finish() const { return reading_.finish(); }

 private:
  Reading reading_;
  Forms forms_;
  py::handle name_;
  // pandas' nulls, held by the pandas module for as long as it is loaded.
  PyObject* na_;
  PyObject* nat_;
};

// The numpy dtype of a pandas extension column of numbers or booleans; none for any other column.
inline py::object masked_numpy_dtype(py::handle column) {
  py::object dtype = column.attr("dtype");
  if (py::isinstance<py::dtype>(dtype)) return py::none();
  if (!py_isinstance(dtype, module_attr("pandas.api.extensions", "ExtensionDtype")) ||
      py_isinstance(dtype, module_attr("pandas", "CategoricalDtype")) ||
      !py::hasattr(dtype, "numpy_dtype") || !py::hasattr(column, "isna")) {
    return py::none();
  }
  std::optional<py::dtype> base = numpy_dtype_of(dtype);
  if (!base) return py::none();
  const char kind = base->kind();
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') return py::none();
  return *base;
}

// A nullable column's values as numpy's: its own dtype without nulls; with nulls, its floats
// with NaN at the nulls, and integers as float64 where a double holds them all, else as objects.
inline py::object unmasked(py::handle column, const py::dtype& base) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const char kind = base.kind();
  // column.to_numpy(dtype=base, na_value=nan)
  if (kind == 'f') return column.attr("to_numpy")("dtype"_a = base, "na_value"_a = nan);
  try {
    // column.to_numpy(dtype=base): pandas refuses it for a column with nulls, which is rare
    // where the kinds left out the rows with nulls already.
    return column.attr("to_numpy")("dtype"_a = base);
  } catch (py::error_already_set& e) {
    // pyarrow-backed columns refuse with a TypeError.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
  }
  auto reals = ensure_array<double, py::array::c_style | py::array::forcecast>(
      column.attr("to_numpy")("dtype"_a = py::dtype::of<double>(), "na_value"_a = nan));
  if (kind != 'b') {
    for (double v : span_of(reals)) {
      // >=: an integer past 2^53 may round down to 2^53 itself.
      if (std::fabs(v) >= kTwoPow53) {
        return column.attr("to_numpy")("dtype"_a = py::dtype("O"), "na_value"_a = py::none());
      }
    }
  }
  return reals;
}

// The Categorical of a pandas categorical column (a Series or an index) or the column itself
// when it is one; none for any other column.
inline py::object categorical_of(py::handle column) {
  py::object dtype = py::getattr(column, "dtype", py::none());
  if (dtype.is_none() || py::isinstance<py::dtype>(dtype) ||
      !py_isinstance(dtype, module_attr("pandas", "CategoricalDtype"))) {
    return py::none();
  }
  py::object values = py::hasattr(column, "array") ? column.attr("array")
                                                   : py::reinterpret_borrow<py::object>(column);
  if (!py::hasattr(values, "codes") || !py::hasattr(values, "categories")) return py::none();
  return values;
}

}  // namespace detail

// A pandas categorical column whose categories are integers, as a numpy array of objects: each
// row its category as a Python int, None at a null. pandas' own dense forms of such a column with
// a null hold floats, which round the integers past 2^53. Empty for any other column.
inline std::optional<py::array> integer_categories(py::handle column) {
  py::object values = detail::categorical_of(column);
  if (values.is_none()) return std::nullopt;
  py::object categories = values.attr("categories");
  py::object categories_dtype = categories.attr("dtype");
  if (!py::isinstance<py::dtype>(categories_dtype)) return std::nullopt;
  const char kind = py::reinterpret_borrow<py::dtype>(categories_dtype).kind();
  if (kind != 'i' && kind != 'u') return std::nullopt;
  // categories.tolist(): a new list of Python ints, which no caller's code can change meanwhile.
  py::list whole = categories.attr("tolist")();
  auto codes =
      ensure_array<std::int64_t, py::array::c_style | py::array::forcecast>(values.attr("codes"));
  const auto n = static_cast<py::ssize_t>(codes.size());
  if (n != static_cast<py::ssize_t>(py::len(column))) return std::nullopt;
  const auto n_categories = static_cast<std::int64_t>(whole.size());
  for (py::handle category : whole) {
    if (!PyLong_Check(category.ptr()) || PyBool_Check(category.ptr())) return std::nullopt;
  }
  const std::int64_t* code = codes.data();
  for (py::ssize_t i = 0; i < n; ++i) {
    if (code[i] < -1 || code[i] >= n_categories) return std::nullopt;
  }
  py::array out(py::dtype("O"), {n}, {});
  auto* items = static_cast<PyObject**>(out.mutable_data());
  for (py::ssize_t i = 0; i < n; ++i) {
    py::object item =
        code[i] == -1 ? py::none() : py::object(whole[static_cast<std::size_t>(code[i])]);
    // A new array of objects may hold null pointers: every slot is set.
    Py_XDECREF(items[i]);
    items[i] = item.release().ptr();
  }
  return out;
}

namespace detail {

// A pandas categorical column whose categories numpy holds as numbers or booleans: what its
// values read one by one give, from the dense array pandas makes of it (each row its category,
// NaN at nulls), without an object per row. None for any other column, and where that array holds
// objects (booleans with nulls), long doubles, unsigned integers past int64, integers past 2^53
// as floats (a null among them), or nothing: the value-by-value reading decides those.
inline std::optional<py::object> categorical_numbers(py::handle column) {
  py::object dtype = column.attr("dtype");
  if (py::isinstance<py::dtype>(dtype) ||
      !py_isinstance(dtype, module_attr("pandas", "CategoricalDtype"))) {
    return std::nullopt;
  }
  py::object categories = dtype.attr("categories");
  if (categories.is_none() || !py::isinstance<py::dtype>(categories.attr("dtype"))) {
    return std::nullopt;
  }
  const char category_kind = py::reinterpret_borrow<py::dtype>(categories.attr("dtype")).kind();
  if (category_kind != 'b' && category_kind != 'i' && category_kind != 'u' &&
      category_kind != 'f') {
    return std::nullopt;
  }
  // numpy.asarray(column): the categories taken by the codes, as column.to_numpy(dtype=object)
  // takes them before it makes an object of each value.
  py::array dense = py::reinterpret_borrow<py::array>(import("numpy").attr("asarray")(column));
  if (dense.size() == 0) return std::nullopt;
  const py::dtype values_dtype = dense.dtype();
  switch (values_dtype.kind()) {
    case 'f':
      if (category_kind == 'i' || category_kind == 'u') {
        // Integers with a null among them: floats, exact while every category is within 2^53;
        // past it, the categories' own integers decide (see integer_categories).
        auto whole = ensure_array<double, py::array::c_style | py::array::forcecast>(
            categories.attr("to_numpy")("dtype"_a = py::dtype::of<double>()));
        for (double v : span_of(whole)) {
          if (std::fabs(v) >= kTwoPow53) return std::nullopt;
        }
      }
      // Read one by one, every float is a Python float: its double (a long double is left to
      // that reading).
      if (values_dtype.itemsize() == 8) return py::object(dense);
      if (values_dtype.itemsize() > 8) return std::nullopt;
      return py::object(ensure_array<double, py::array::c_style | py::array::forcecast>(dense));
    case 'b':
    case 'i':
      // Integers (booleans as 0 and 1), and no null among them: int64.
      return py::object(
          ensure_array<std::int64_t, py::array::c_style | py::array::forcecast>(dense));
    case 'u': {
      auto whole = ensure_array<std::uint64_t, py::array::c_style | py::array::forcecast>(dense);
      for (std::uint64_t v : span_of(whole)) {
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return std::nullopt;
        }
      }
      return py::object(
          ensure_array<std::int64_t, py::array::c_style | py::array::forcecast>(dense));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace detail

// `column` (a payload Series, or an array) read as numbers for comparison with numeric bounds:
// the column itself when numpy already holds it as numbers (bool, int, uint or float dtype), else
// a new Series of the same index and name holding what its values stand for (see the top of this
// file). `name` is the caller's column, for the error. Raises ValueError naming it when a value
// is no number. A frame (the columns of a label that the payload repeats) is returned as it is:
// the kinds read it as pandas does.
inline py::object column_numbers(const py::object& column, py::handle name) {
  if (!py::hasattr(column, "dtype")) return column;
  py::object dtype = column.attr("dtype");
  if (py::isinstance<py::dtype>(dtype)) {
    const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
    if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') return column;
  }
  const bool is_series = py::hasattr(column, "index");
  auto as_series = [&](py::object values) -> py::object {
    if (!is_series) return values;
    // pd.Series(values, index=column.index, name=column.name, copy=False)
    return module_attr("pandas", "Series")(values, "index"_a = column.attr("index"),
                                           "name"_a = column.attr("name"), "copy"_a = false);
  };
  py::object base = detail::masked_numpy_dtype(column);
  if (!base.is_none()) {
    return as_series(detail::unmasked(column, py::reinterpret_borrow<py::dtype>(base)));
  }
  if (std::optional<py::object> numbers = detail::categorical_numbers(column)) {
    return as_series(std::move(*numbers));
  }
  // values = numpy.ascontiguousarray(column.to_numpy(dtype=object), dtype=object), a category
  // of integers as its integers
  py::object values;
  if (std::optional<py::array> whole = integer_categories(column)) {
    values = std::move(*whole);
  } else {
    values = py::hasattr(column, "to_numpy") ? column.attr("to_numpy")("dtype"_a = py::dtype("O"))
                                             : column;
  }
  py::array objects = py::reinterpret_borrow<py::array>(
      import("numpy").attr("ascontiguousarray")(values, "dtype"_a = py::dtype("O")));
  const auto n = static_cast<std::size_t>(objects.size());
  auto* items = static_cast<PyObject* const*>(objects.data());
  detail::Reader reader(n, name);
  for (std::size_t i = 0; i < n; ++i) reader.read(i, items[i]);
  return as_series(reader.finish());
}

// One value read as column_numbers reads a value of a column of objects: an int or a float, NaN
// for a null. Raises ValueError naming `name` for a value that is no number.
inline py::object value_number(py::handle value, py::handle name) {
  detail::Reader reader(1, name);
  reader.read(0, value.ptr());
  return reader.finish().attr("item")(0);
}

}  // namespace vk::pyglue::payload_numbers
