#include "partition_counts_state.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace vk::single_pass_miner {
namespace {

constexpr const char* kCountsState = "Malformed partition counts";

template <class T>
py::bytes pack(const std::vector<T>& values) {
  return py::bytes(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

template <class T>
std::vector<T> unpack(py::handle packed) {
  if (!PyBytes_Check(packed.ptr())) glue::raise_value_error(kCountsState);
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(packed.ptr(), &data, &size) != 0) throw py::error_already_set();
  if (size % static_cast<Py_ssize_t>(sizeof(T)) != 0) glue::raise_value_error(kCountsState);
  std::vector<T> out(static_cast<std::size_t>(size) / sizeof(T));
  if (size > 0) std::memcpy(out.data(), data, static_cast<std::size_t>(size));
  return out;
}

}  // namespace

py::object counts_getstate(const PartitionCounts& counts) {
  py::list buckets;
  for (const native::BucketTally& tally : counts.buckets) {
    std::vector<double> indices;
    std::vector<int64_t> rows;
    for (const auto& [index, n] : tally.Ascending()) {
      indices.push_back(index);
      rows.push_back(n);
    }
    buckets.append(py::make_tuple(pack(indices), pack(rows)));
  }
  py::list categories;
  for (const CategoryIds& column : counts.categories) {
    std::vector<int64_t> chunks;
    std::vector<int32_t> positions;
    for (const auto& rank : column.first.ranks()) {
      chunks.push_back(rank.chunk);
      positions.push_back(rank.position);
    }
    categories.append(
        py::make_tuple(column.values, pack(column.frequent), pack(chunks), pack(positions)));
  }
  py::list grouped;
  for (std::size_t k = 0; k < counts.grouped.size(); ++k) {
    const native::CategoryBucketTally& tally = counts.grouped[k];
    std::vector<int32_t> ids;
    std::vector<int64_t> rows;
    for (std::size_t id = 0; id < tally.ids(); ++id) {
      auto row = tally.Buckets(static_cast<int32_t>(id));
      if (row.empty()) continue;
      ids.push_back(static_cast<int32_t>(id));
      rows.insert(rows.end(), row.begin(), row.end());
    }
    grouped.append(
        py::make_tuple(counts.grouped_columns[k], tally.bounds(), pack(ids), pack(rows)));
  }
  py::list pairs;
  for (std::size_t k = 0; k < counts.pairs.size(); ++k) {
    const native::PairTally& tally = counts.pairs[k];
    auto side = [](const native::PairTally::Side& s) {
      return py::make_tuple(pack(s.rows), pack(s.first), pack(s.last));
    };
    std::vector<uint64_t> keys;
    std::vector<int64_t> rows;
    std::vector<int64_t> last;
    std::vector<int32_t> positions;
    for (const auto& [key, cell] : tally.cells()) {
      keys.push_back(key);
      rows.push_back(cell.rows);
      last.push_back(cell.last);
      positions.push_back(cell.position);
    }
    pairs.append(
        py::make_tuple(counts.pair_columns[k].first, counts.pair_columns[k].second, tally.rows(),
                       side(tally.source()), side(tally.target()),
                       py::make_tuple(pack(keys), pack(rows), pack(last), pack(positions))));
  }
  return py::make_tuple(counts.rows, buckets, categories, grouped, pairs);
}

PartitionCounts counts_setstate(const py::object& state_object) {
  auto expect = [](bool ok) {
    if (!ok) glue::raise_value_error(kCountsState);
  };
  expect(PyTuple_Check(state_object.ptr()) != 0);
  const py::tuple state = py::reinterpret_borrow<py::tuple>(state_object);
  expect(state.size() == 5);
  PartitionCounts counts;
  counts.rows = state[0].cast<int64_t>();
  for (py::handle item : state[1]) {
    py::tuple parts = py::reinterpret_borrow<py::tuple>(item);
    expect(parts.size() == 2);
    const auto indices = unpack<double>(parts[0]);
    const auto rows = unpack<int64_t>(parts[1]);
    expect(indices.size() == rows.size());
    native::BucketTally tally;
    for (std::size_t k = 0; k < rows.size(); ++k) tally.Add(indices[k], rows[k]);
    counts.buckets.push_back(std::move(tally));
  }
  for (py::handle item : state[2]) {
    py::tuple parts = py::reinterpret_borrow<py::tuple>(item);
    expect(parts.size() == 4 && PyList_Check(parts[0].ptr()));
    CategoryIds column;
    const auto frequent = unpack<uint8_t>(parts[1]);
    const auto chunks = unpack<int64_t>(parts[2]);
    const auto positions = unpack<int32_t>(parts[3]);
    py::list values = parts[0];
    expect(frequent.size() == py::len(values) && chunks.size() == positions.size() &&
           chunks.size() <= frequent.size());
    for (std::size_t id = 0; id < frequent.size(); ++id) {
      expect(column.add(values[id], frequent[id] != 0) == static_cast<int32_t>(id));
    }
    for (std::size_t id = 0; id < chunks.size(); ++id) {
      if (chunks[id] != native::kNoFirstChunk) {
        column.first.Set(static_cast<int32_t>(id), {chunks[id], positions[id]});
      }
    }
    counts.categories.push_back(std::move(column));
  }
  const std::size_t columns = counts.categories.size();
  for (py::handle item : state[3]) {
    py::tuple parts = py::reinterpret_borrow<py::tuple>(item);
    expect(parts.size() == 4);
    const auto column = parts[0].cast<std::size_t>();
    const auto bounds = parts[1].cast<int64_t>();
    const auto ids = unpack<int32_t>(parts[2]);
    const auto rows = unpack<int64_t>(parts[3]);
    expect(column < columns && bounds >= 0 &&
           (ids.empty() || static_cast<std::size_t>(bounds) <= rows.size()) &&
           rows.size() == ids.size() * static_cast<std::size_t>(bounds));
    native::CategoryBucketTally tally(bounds);
    for (std::size_t k = 0; k < ids.size(); ++k) {
      expect(ids[k] >= 0 && static_cast<std::size_t>(ids[k]) < counts.categories[column].size());
      for (int64_t b = 0; b < bounds; ++b) {
        tally.Add(ids[k], b, rows[k * static_cast<std::size_t>(bounds) + b]);
      }
    }
    counts.grouped.push_back(std::move(tally));
    counts.grouped_columns.push_back(column);
  }
  for (py::handle item : state[4]) {
    py::tuple parts = py::reinterpret_borrow<py::tuple>(item);
    expect(parts.size() == 6);
    const auto source = parts[0].cast<std::size_t>();
    const auto target = parts[1].cast<std::size_t>();
    expect(source < columns && target < columns);
    native::PairTally tally;
    tally.SetRows(parts[2].cast<int64_t>());
    auto side = [&](py::handle packed, native::PairTally::Side& s, std::size_t ids) {
      py::tuple p = py::reinterpret_borrow<py::tuple>(packed);
      expect(p.size() == 3);
      s.rows = unpack<int64_t>(p[0]);
      s.first = unpack<int64_t>(p[1]);
      s.last = unpack<int64_t>(p[2]);
      expect(s.rows.size() == s.first.size() && s.rows.size() == s.last.size() &&
             s.rows.size() <= ids);
    };
    side(parts[3], tally.mutable_source(), counts.categories[source].size());
    side(parts[4], tally.mutable_target(), counts.categories[target].size());
    py::tuple cells = parts[5];
    expect(cells.size() == 4);
    const auto keys = unpack<uint64_t>(cells[0]);
    const auto rows = unpack<int64_t>(cells[1]);
    const auto last = unpack<int64_t>(cells[2]);
    const auto positions = unpack<int32_t>(cells[3]);
    expect(rows.size() == keys.size() && last.size() == keys.size() &&
           positions.size() == keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const auto s = static_cast<std::size_t>(keys[k] >> 32);
      const auto t = static_cast<std::size_t>(keys[k] & 0xffffffffu);
      expect(s < tally.source().rows.size() && t < counts.categories[target].size());
      tally.SetCell(static_cast<int32_t>(s), static_cast<int32_t>(t),
                    {rows[k], last[k], positions[k]});
    }
    counts.pairs.push_back(std::move(tally));
    counts.pair_columns.emplace_back(source, target);
  }
  return counts;
}

}  // namespace vk::single_pass_miner
