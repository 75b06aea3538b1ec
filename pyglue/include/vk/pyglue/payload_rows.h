// The payload check's rows and ids: which payload rows hold no null in a constraint's columns
// (found in one pass over those columns, without copying the others), the rows a kind checks, and
// the result-frame rows whose "scoring_id" is among those of the violating records, looked up in a
// native hash of the ids.
//
// A kind that takes its rows this way supplies, beside `_check_violations(payload, result_df)`,
// the entry `_check_kept_rows(payload, result_df, kept)` in the same class: `kept` is none (every
// payload row) or the ascending int64 positions of the rows that remain. RuleCore calls that entry
// only while `_check_violations` and the null removal are the kind's own; an override (in a
// subclass, on the class or on the instance) gets the dropped frame as before.
//
// Header-only: it compiles into the module that includes it.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vk/native/scoring_ids.h"
#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"

namespace vk::pyglue::rows {

namespace py = pybind11;
using namespace pybind11::literals;

inline constexpr const char* kRowsEntry = "_check_kept_rows";
inline constexpr const char* kRowsEntryDoc =
    "_check_violations over the payload rows at the positions kept (None: every row; else "
    "ascending int64 positions of the rows without a null in the constraint's columns). Raises "
    "IndexError for a position outside the payload's rows.";
inline constexpr const char* kPositionOutOfBounds =
    "kept row positions must lie within the payload's rows";
// numpy's words for a boolean mask whose length is not the indexed array's.
inline constexpr const char* kMaskMismatch =
    "boolean index did not match indexed array along dimension 0; dimension is {} but "
    "corresponding boolean dimension is {}";

using Positions = py::array_t<std::int64_t, py::array::c_style>;

// Answers about objects remembered by address, for columns that repeat a few objects (categories):
// most rows then need no read of the object itself.
//
// Until hold(), objects are read and remembered bare: taking a reference would write into every
// object of a column whose texts are each their own object (a payload decoded from JSON), which
// costs more than the rest of the read. That is sound only while no caller's code runs, so that
// the column read in place keeps holding every object met and no address can be reused: the
// cache keeps the collector paused meanwhile (a collection runs finalisers and gc.callbacks,
// whatever allocation starts it, an error raised and cleared included), and a loop calls hold()
// before anything that may run a caller's code itself (see runs_no_caller_code). From then on the
// collector runs, every remembered object is held, and the loop holds each object it reads with
// keep(): no other object can take a remembered address, nor the one being read be freed, even
// where that code replaces values of the column being read.
template <typename T>
class RecentObjects {
 public:
  RecentObjects() = default;
  RecentObjects(const RecentObjects&) = delete;
  RecentObjects& operator=(const RecentObjects&) = delete;
  ~RecentObjects() {
    if (!holding_) return;
    for (Slot& slot : slots_) Py_XDECREF(slot.item);
  }

  const T* find(PyObject* item) const {
    const Slot& slot = slots_[index(item)];
    return slot.item == item ? &slot.value : nullptr;
  }
  void put(PyObject* item, T value) {
    Slot& slot = slots_[index(item)];
    PyObject* replaced = slot.item;
    slot.item = item;
    slot.value = value;
    if (!holding_) return;
    Py_INCREF(item);
    // Last: releasing an object may run its finaliser, by which time the slot is settled.
    Py_XDECREF(replaced);
  }
  // Every object remembered so far, and from now on, is held until the cache goes; the collector
  // runs again.
  void hold() {
    if (holding_) return;
    for (Slot& slot : slots_) Py_XINCREF(slot.item);
    holding_ = true;
    pause_.resume();
  }
  bool holding() const { return holding_; }
  // `item`, held once the collector may run; empty before hold(), while nothing can free it.
  py::object keep(PyObject* item) const {
    return holding_ ? py::reinterpret_borrow<py::object>(item) : py::object();
  }

 private:
  static constexpr std::size_t kSlots = 1024;
  static std::size_t index(PyObject* item) {
    return (reinterpret_cast<std::uintptr_t>(item) >> 4) % kSlots;
  }
  struct Slot {
    PyObject* item = nullptr;
    T value{};
  };
  // First, so that it outlives the slots: destroyed last, it resumes the collector after them.
  CollectorPause pause_;
  std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
  bool holding_ = false;
};

using vk::pyglue::is_plain_scalar;
using vk::pyglue::runs_no_caller_code;

// True when every key of `lookup` runs no caller's code, so that looking a plain object up in it
// runs none either (on a hash match, a key of another type would be asked its own ==).
inline bool plain_keys(const py::dict& lookup) {
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // Type tests alone: nothing runs that could change the dict under the walk.
  while (PyDict_Next(lookup.ptr(), &position, &key, &value) != 0) {
    if (!runs_no_caller_code(key)) return false;
  }
  return true;
}

// None or a float NaN: the nulls of a column of plain objects.
inline bool is_plain_null(PyObject* item) {
  return item == Py_None || (PyFloat_CheckExact(item) && std::isnan(PyFloat_AS_DOUBLE(item)));
}

namespace detail {

// pandas counts an infinity as missing while its deprecated use_inf_as_na option is on.
inline bool inf_is_null() { return truthy(module_attr("pandas", "isna")(INFINITY)); }

// null |= column.isna(); false when the column does not hold one value per flag.
inline bool flag_isna(const py::object& column, std::span<std::uint8_t> null) {
  auto flags = ensure_array<bool, py::array::c_style | py::array::forcecast>(
      column.attr("isna")().attr("to_numpy")("dtype"_a = py::dtype::of<bool>()));
  if (static_cast<std::size_t>(flags.size()) != null.size()) return false;
  const bool* data = flags.data();
  for (std::size_t i = 0; i < null.size(); ++i) null[i] |= static_cast<std::uint8_t>(data[i]);
  return true;
}

// Marks the objects pandas calls missing, for columns of texts, integers, booleans, floats and
// None; false when the column holds anything else, whose missing values pandas decides itself,
// or does not hold one value per flag.
inline bool flag_plain_objects(const py::object& column, std::span<std::uint8_t> null) {
  py::object values = column.attr("to_numpy")();
  if (!py::isinstance<py::array>(values)) return false;
  auto array = py::reinterpret_borrow<py::array>(values);
  if (array.ndim() != 1 || array.dtype().kind() != 'O') return false;
  if (static_cast<std::size_t>(array.shape(0)) != null.size()) return false;
  const auto* base = static_cast<const char*>(array.data());
  const py::ssize_t stride = array.strides(0);
  RecentObjects<std::uint8_t> recent;  // 1: null, 2: not null
  for (py::ssize_t i = 0; i < array.shape(0); ++i) {
    PyObject* item = *reinterpret_cast<PyObject* const*>(base + i * stride);
    const std::uint8_t* known = recent.find(item);
    std::uint8_t answer = known != nullptr ? *known : 0;
    if (answer == 0) {
      if (!is_plain_scalar(item) && item != Py_None) return false;
      answer = is_plain_null(item) ? 1 : 2;
      recent.put(item, answer);
    }
    if (answer == 1) null[static_cast<std::size_t>(i)] = 1;
  }
  return true;
}

// null |= column.isna(), natively for float64 and plain object columns; integer and boolean
// columns of numpy hold no null. False when the column does not hold one value per flag: a frame
// subclass may answer len() and column reads as it likes, and `null` is sized by the first.
inline bool flag_nulls(const py::object& column, std::span<std::uint8_t> null, bool inf_null) {
  py::object dtype = column.attr("dtype");
  if (!py::isinstance<py::dtype>(dtype)) return flag_isna(column, null);
  const auto numpy_dtype = py::reinterpret_borrow<py::dtype>(dtype);
  const char kind = numpy_dtype.kind();
  if (kind == 'b' || kind == 'i' || kind == 'u') return true;
  if (kind == 'f' && numpy_dtype.itemsize() == 8 && !inf_null) {
    auto values =
        ensure_array<double, py::array::c_style | py::array::forcecast>(column.attr("to_numpy")());
    if (static_cast<std::size_t>(values.size()) != null.size()) return false;
    std::span<const double> in = span_of(values);
    py::gil_scoped_release release;
    native::FlagNaN(in, null);
    return true;
  }
  if (kind == 'O' && !inf_null) {
    std::vector<std::uint8_t> own(null.size(), 0);
    if (flag_plain_objects(column, own)) {
      for (std::size_t i = 0; i < null.size(); ++i) null[i] |= own[i];
      return true;
    }
  }
  return flag_isna(column, null);
}

inline Positions to_positions(const std::vector<std::int64_t>& positions) {
  Positions out(static_cast<py::ssize_t>(positions.size()));
  if (!positions.empty()) {
    std::memcpy(out.mutable_data(), positions.data(), positions.size() * sizeof(std::int64_t));
  }
  return out;
}

}  // namespace detail

// The rows of `payload` that `payload.dropna(subset=columns)` keeps.
struct KeptRows {
  py::object positions;  // none: every row; else their int64 positions, ascending
  py::ssize_t count = 0;
  // Some of `columns` names several payload columns (a repeated label): payload[name] is then a
  // frame, which the kinds read as pandas does, not through the kept positions.
  bool repeated_label = false;
};

// Empty unless `payload` is a data frame with unique column labels among which every one of
// `columns` (a plain list) names one column; anything else (and every error) is left to dropna.
inline std::optional<KeptRows> kept_rows(const py::object& payload, const py::object& columns) {
  if (!PyList_CheckExact(columns.ptr())) return std::nullopt;
  if (!py_isinstance(payload, module_attr("pandas", "DataFrame"))) return std::nullopt;
  try {
    // Looking a name up, or a column read, runs the payload's own code and the names' ==, which
    // may change the list of names or the positions handed out: each is read from a snapshot.
    const py::tuple names = snapshot(columns);
    py::object labels = payload.attr("columns");
    py::object series_type = module_attr("pandas", "Series");
    std::vector<py::object> selected;
    bool repeated_label = false;
    if (truthy(labels.attr("is_unique"))) {
      for (py::handle name : names) {
        if (!py_in(name, labels)) return std::nullopt;
        py::object column = payload[name];
        if (!py_isinstance(column, series_type)) return std::nullopt;
        selected.push_back(std::move(column));
      }
    } else {
      // A repeated label names several columns, each of which counts.
      py::tuple positions =
          snapshot(labels.attr("get_indexer_for")(list_copy(names)).attr("tolist")());
      // Every label found once gives one position per name.
      repeated_label = positions.size() != names.size();
      py::object iloc = payload.attr("iloc");
      py::slice all{py::none(), py::none(), py::none()};
      for (py::handle position : positions) {
        if (position.cast<py::ssize_t>() < 0) return std::nullopt;
        selected.push_back(iloc[py::make_tuple(all, position)]);
      }
    }
    KeptRows kept;
    kept.positions = py::none();
    kept.count = py::len(payload);
    kept.repeated_label = repeated_label;
    if (selected.empty() || kept.count == 0) return kept;
    const bool inf_null = detail::inf_is_null();
    std::vector<std::uint8_t> null(static_cast<std::size_t>(kept.count), 0);
    for (const py::object& column : selected) {
      // Left to dropna, whose answer for such a frame is pandas' own.
      if (!detail::flag_nulls(column, null, inf_null)) return std::nullopt;
    }
    std::vector<std::int64_t> positions;
    {
      py::gil_scoped_release release;
      positions = native::KeptPositions(null);
    }
    if (static_cast<py::ssize_t>(positions.size()) == kept.count) return kept;
    kept.count = static_cast<py::ssize_t>(positions.size());
    kept.positions = detail::to_positions(positions);
    return kept;
  } catch (py::error_already_set&) {
    return std::nullopt;
  }
}

// The objects of a payload column at the checked rows, read in place. A caller's code that runs
// on one of them (its __str__, say) may write into the column, which frees the object it
// replaces: a kind holds each object it runs such code on while it does, and RecentObjects holds
// what it remembers. The array itself stays: the column's buffer cannot move while it is held.
class ObjectRows {
 public:
  // `kept` empty: every row; else positions within the array.
  ObjectRows(py::array array, std::optional<std::span<const std::int64_t>> kept)
      : array_(std::move(array)),
        items_(static_cast<PyObject* const*>(array_.data())),
        kept_(kept) {}

  std::size_t size() const { return kept_ ? kept_->size() : rows_; }
  // Raises IndexError for a kept position past the array: the positions were checked when the
  // rows were made, but they may be a caller's array, which a caller's code run on a value
  // meanwhile may write into.
  PyObject* operator[](std::size_t i) const {
    if (!kept_) return items_[i];
    const auto position = static_cast<std::uint64_t>((*kept_)[i]);
    if (position >= rows_) throw py::index_error(kPositionOutOfBounds);
    return items_[position];
  }
  // The object at row i for a prefetch, which neither reads it nor holds it: null past the rows
  // or at a kept position past the array. Never raises.
  PyObject* peek(std::size_t i) const noexcept {
    if (i >= size()) return nullptr;
    if (!kept_) return items_[i];
    const auto position = static_cast<std::uint64_t>((*kept_)[i]);
    return position < rows_ ? items_[position] : nullptr;
  }

 private:
  py::array array_;
  PyObject* const* items_;
  std::size_t rows_ = static_cast<std::size_t>(array_.size());
  std::optional<std::span<const std::int64_t>> kept_;
};

// The payload rows a kind checks: every row, or those at the positions `kept`.
class PayloadRows {
 public:
  // Raises IndexError when a kept position is not one of the payload's rows.
  PayloadRows(py::object payload, py::object kept)
      : payload_(std::move(payload)), kept_(std::move(kept)) {
    if (!kept_.is_none()) {
      // Positions that int64 cannot hold without loss (floats, uint64) are numpy's TypeError.
      positions_ = ensure_array<std::int64_t>(kept_);
      kept_ = positions_;
      // The kinds read the rows at these positions in place, row by row: one check here keeps
      // every such read within the columns.
      const auto rows = static_cast<std::int64_t>(py::len(payload_));
      for (std::int64_t position : span_of(positions_)) {
        if (position < 0 || position >= rows) throw py::index_error(kPositionOutOfBounds);
        max_position_ = std::max(max_position_, position);
      }
    }
  }

  const py::object& payload() const { return payload_; }

  // payload[name] restricted to the checked rows: the column itself, or a copy of its values at
  // the kept rows. The copy of a numpy column has new row labels: the kinds read values by
  // position only.
  py::object column(py::handle name) const {
    py::object series = payload_[name];
    if (kept_.is_none()) return series;
    if (py_isinstance(series, module_attr("pandas", "Series")) &&
        py::isinstance<py::dtype>(series.attr("dtype"))) {
      // pd.Series(series.to_numpy().take(kept), name=series.name, dtype=series.dtype): objects
      // stay objects, where pandas' future string inference would make texts its str dtype.
      py::object values = series.attr("to_numpy")().attr("take")(kept_);
      return module_attr("pandas", "Series")(values, "name"_a = series.attr("name"),
                                             "dtype"_a = series.attr("dtype"), "copy"_a = false);
    }
    return series.attr("take")(kept_);
  }

  // The objects of payload[name] at the checked rows, without a copy; empty unless that column
  // is a series of numpy's object dtype that holds every kept row (a frame subclass may answer
  // len() and its columns as it likes).
  std::optional<ObjectRows> objects(py::handle name) const {
    py::object series = payload_[name];
    if (!py_isinstance(series, module_attr("pandas", "Series"))) return std::nullopt;
    py::object dtype = series.attr("dtype");
    if (!py::isinstance<py::dtype>(dtype) ||
        py::reinterpret_borrow<py::dtype>(dtype).kind() != 'O') {
      return std::nullopt;
    }
    py::array array = py::array::ensure(series.attr("to_numpy")(), py::array::c_style);
    if (!array || array.ndim() != 1 || array.dtype().kind() != 'O') return std::nullopt;
    if (kept_.is_none()) return ObjectRows(std::move(array), std::nullopt);
    if (max_position_ >= static_cast<std::int64_t>(array.size())) return std::nullopt;
    return ObjectRows(std::move(array), span_of(positions_));
  }

  // Payload positions of the checked rows flagged in `flags`, which must hold one flag per
  // checked row (a kind that read a frame under a repeated label holds more): else IndexError, as
  // payload["scoring_id"].to_numpy()[flags] raises.
  Positions positions_of(std::span<const std::uint8_t> flags) const {
    std::span<const std::int64_t> kept;
    if (!kept_.is_none()) kept = span_of(positions_);
    const std::size_t rows = kept_.is_none() ? py::len(payload_) : kept.size();
    if (flags.size() != rows) {
      throw py::index_error(py::str(kMaskMismatch).format(rows, flags.size()).cast<std::string>());
    }
    std::vector<std::int64_t> out;
    {
      py::gil_scoped_release release;
      out = native::FlaggedPositions(kept, flags);
    }
    return detail::to_positions(out);
  }

 private:
  py::object payload_;
  py::object kept_;
  Positions positions_;
  std::int64_t max_position_ = -1;  // of positions_
};

namespace detail {

// An id as the native lookup compares it; empty for objects of other types (their equality is
// pandas' own business).
inline std::optional<native::IdKey> id_key(PyObject* item) {
  if (PyUnicode_CheckExact(item)) {
    // The interpreter's own hash of a text, computed once and kept in the object, so that later
    // checks of the same frames do not hash the characters again.
    Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(item)->hash;
    if (hash == -1) {
      hash = PyObject_Hash(item);
      if (hash == -1) throw py::error_already_set();
    }
    if (PyUnicode_IS_COMPACT_ASCII(item)) {
      return native::IdKey::Text({static_cast<const char*>(PyUnicode_DATA(item)),
                                  static_cast<std::size_t>(PyUnicode_GET_LENGTH(item))},
                                 static_cast<std::uint64_t>(hash));
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(item, &size);
    if (data == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    return native::IdKey::Text({data, static_cast<std::size_t>(size)},
                               static_cast<std::uint64_t>(hash));
  }
  if (PyLong_CheckExact(item) || PyBool_Check(item)) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) return std::nullopt;
    return native::IdKey::Integer(value);
  }
  if (PyFloat_CheckExact(item)) return native::IdKey::Real(PyFloat_AS_DOUBLE(item));
  if (item == Py_None) return native::IdKey::None();
  return std::nullopt;
}

// A 1-d numpy array of int64 or of objects, or empty.
inline std::optional<py::array> id_array(const py::object& values) {
  if (!py::isinstance<py::array>(values)) return std::nullopt;
  auto array = py::reinterpret_borrow<py::array>(values);
  if (array.ndim() != 1) return std::nullopt;
  const py::dtype dtype = array.dtype();
  // Native byte order only: the values are read in place.
  const bool int64 = dtype.equal(py::dtype::of<std::int64_t>());
  if (!int64 && dtype.kind() != 'O') return std::nullopt;
  return py::array::ensure(array, py::array::c_style);
}

inline bool is_int64(const py::array& array) { return array.dtype().kind() == 'i'; }

// marks[i] = items[i] is one of `members`, for object ids; false when an id is of a type the
// native lookup does not compare. Out of line, so that the loop over every result row keeps its
// values in registers whatever the function around it holds.
[[gnu::noinline]] inline bool mark_object_ids(PyObject* const* items, std::span<bool> marks,
                                              const native::IdSet& members) {
  const std::size_t n = marks.size();
  constexpr std::size_t kAhead = 16;  // the objects are scattered: fetch ahead of the loop
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(items[i + kAhead]);
    PyObject* item = items[i];
    if (PyUnicode_CheckExact(item)) {
      // Most ids are texts that no violating record holds: their cached hash settles them.
      Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(item)->hash;
      if (hash == -1) {
        hash = PyObject_Hash(item);
        if (hash == -1) throw py::error_already_set();
      }
      if (!members.MayHoldText(static_cast<std::uint64_t>(hash))) {
        marks[i] = false;
        continue;
      }
    }
    auto key = id_key(item);
    if (!key) return false;
    marks[i] = members.Contains(*key);
  }
  return true;
}

}  // namespace detail

// result_ids.isin(ids) for a result id column and the violating records' ids, when both hold
// int64 or plain objects (texts, integers within int64, booleans, floats, None); empty for
// anything else, which the caller leaves to pandas.
inline std::optional<py::array_t<bool>> id_members(const py::object& result_ids,
                                                   const py::object& ids) {
  // Extension columns (nullable integers, "string") have isin of their own.
  if (!py::isinstance<py::dtype>(result_ids.attr("dtype"))) return std::nullopt;
  auto result = detail::id_array(result_ids.attr("to_numpy")());
  auto wanted = detail::id_array(ids);
  if (!result || !wanted) return std::nullopt;
  const auto n = static_cast<std::size_t>(result->size());
  const auto m = static_cast<std::size_t>(wanted->size());
  py::array_t<bool> out(static_cast<py::ssize_t>(n));
  std::span<bool> marks(out.mutable_data(), n);
  if (detail::is_int64(*result) && detail::is_int64(*wanted)) {
    std::span<const std::int64_t> values(static_cast<const std::int64_t*>(result->data()), n);
    std::span<const std::int64_t> members(static_cast<const std::int64_t*>(wanted->data()), m);
    py::gil_scoped_release release;
    native::MarkIntegerMembers(values, members, marks);
    return out;
  }
  // pandas tests a long numeric column against a few objects with numpy's comparisons instead
  // of its hash table.
  constexpr std::size_t kNumpyColumnLength = 1000000;
  constexpr std::size_t kNumpyFewValues = 26;
  if (detail::is_int64(*result) && n > kNumpyColumnLength && m <= kNumpyFewValues) {
    return std::nullopt;
  }
  std::vector<native::IdKey> keys;
  keys.reserve(m);
  std::vector<py::object> key_texts;
  if (detail::is_int64(*wanted)) {
    for (std::int64_t v :
         std::span<const std::int64_t>(static_cast<const std::int64_t*>(wanted->data()), m)) {
      keys.push_back(native::IdKey::Integer(v));
    }
  } else {
    // A text key points into its text: each is held while the keys are in use, as reading the
    // next one may raise, and a collection started then may run a caller's code.
    auto* items = static_cast<PyObject* const*>(wanted->data());
    key_texts.reserve(m);
    for (std::size_t i = 0; i < m; ++i) {
      key_texts.push_back(py::reinterpret_borrow<py::object>(items[i]));
      auto key = detail::id_key(key_texts.back().ptr());
      if (!key) return std::nullopt;
      keys.push_back(*key);
    }
  }
  const native::IdSet members(keys);
  if (detail::is_int64(*result)) {
    const auto* values = static_cast<const std::int64_t*>(result->data());
    py::gil_scoped_release release;
    for (std::size_t i = 0; i < n; ++i)
      marks[i] = members.Contains(native::IdKey::Integer(values[i]));
    return out;
  }
  // Object ids are read bare, with the GIL held and the collector paused: the objects belong to
  // the caller's frame, and a read that raises ends the lookup.
  CollectorPause pause;
  if (!detail::mark_object_ids(static_cast<PyObject* const*>(result->data()), marks, members)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace vk::pyglue::rows
