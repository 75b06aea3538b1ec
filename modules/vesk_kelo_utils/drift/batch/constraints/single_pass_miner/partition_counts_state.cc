#include "partition_counts_state.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "category_values.h"
#include "vk/native/counts_codec.h"

using namespace pybind11::literals;

namespace vk::single_pass_miner {
namespace {

constexpr const char* kCountsState = "Malformed partition counts";
constexpr const char* kNoCounts = "_PartitionCounts instance holds no counts";
constexpr const char* kExpectedCounts = "expected _PartitionCounts";
// Leads every encoding, with its version, so that bytes of anything else are refused at once.
constexpr std::string_view kMagic = "VKPC\x02";

std::span<const uint8_t> as_span(const py::bytes& bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) throw py::error_already_set();
  return {reinterpret_cast<const uint8_t*>(data), static_cast<std::size_t>(size)};
}

void write_categories(native::CountsWriter& out, const CategoryIds& column) {
  out.Bytes(column.frequent);
  for (py::handle value : column.values) write_category_value(out, value);
  native::WriteFirstSeen(out, column.first);
}

CategoryIds read_categories(native::CountsReader& in) {
  // A flag per value: how many values follow, each at least a byte.
  const auto frequent = in.Bytes();
  CategoryIds column;
  for (std::size_t id = 0; id < frequent.size(); ++id) {
    if (frequent[id] > 1) raise_malformed();
    py::object value = read_category_value(in);
    int32_t got = -1;
    try {
      got = column.add(value, frequent[id] != 0);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      glue::raise_from_context(PyExc_ValueError, kCountsState, e);
    }
    if (got != static_cast<int32_t>(id)) raise_malformed();  // a category twice
  }
  column.first = native::ReadFirstSeen(in, column.size());
  return column;
}

}  // namespace

void raise_malformed() { glue::raise_value_error(kCountsState); }

std::vector<uint8_t> encode_counts(const PartitionCounts& counts) {
  native::CountsWriter out;
  for (const char c : kMagic) out.Varint(static_cast<uint8_t>(c));  // each below 0x80
  out.Fixed64(counts.fingerprint);
  out.Varint(static_cast<uint64_t>(counts.rows));
  out.Varint(counts.buckets.size());
  for (const native::BucketTally& tally : counts.buckets) native::WriteBucketTally(out, tally);
  out.Varint(counts.categories.size());
  for (const CategoryIds& column : counts.categories) write_categories(out, column);
  out.Varint(counts.grouped.size());
  for (std::size_t k = 0; k < counts.grouped.size(); ++k) {
    out.Varint(counts.grouped_columns[k]);
    native::WriteCategoryBucketTally(out, counts.grouped[k]);
  }
  out.Varint(counts.pairs.size());
  for (std::size_t k = 0; k < counts.pairs.size(); ++k) {
    out.Varint(counts.pair_columns[k].first);
    out.Varint(counts.pair_columns[k].second);
    native::WritePairTally(out, counts.pairs[k]);
  }
  return std::move(out.mutable_bytes());
}

PartitionCounts decode_counts(std::span<const uint8_t> bytes) {
  if (bytes.size() < kMagic.size() ||
      std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) {
    raise_malformed();
  }
  try {
    native::CountsReader in(bytes.subspan(kMagic.size()));
    PartitionCounts counts;
    counts.fingerprint = in.Fixed64();
    counts.rows = in.Count();
    // Every tally takes at least a byte: a count past what is left is malformed, and no
    // allocation follows a damaged size.
    const uint64_t buckets = in.Varint();
    for (uint64_t k = 0; k < buckets; ++k) counts.buckets.push_back(native::ReadBucketTally(in));
    const uint64_t columns = in.Varint();
    for (uint64_t k = 0; k < columns; ++k) counts.categories.push_back(read_categories(in));
    const uint64_t grouped = in.Varint();
    for (uint64_t k = 0; k < grouped; ++k) {
      const auto column = static_cast<std::size_t>(in.Below(columns));
      counts.grouped.push_back(
          native::ReadCategoryBucketTally(in, counts.categories[column].size()));
      counts.grouped_columns.push_back(column);
    }
    const uint64_t pairs = in.Varint();
    for (uint64_t k = 0; k < pairs; ++k) {
      const auto source = static_cast<std::size_t>(in.Below(columns));
      const auto target = static_cast<std::size_t>(in.Below(columns));
      counts.pairs.push_back(native::ReadPairTally(in, counts.categories[source].size(),
                                                   counts.categories[target].size()));
      counts.pair_columns.emplace_back(source, target);
    }
    in.ExpectDone();
    return counts;
  } catch (const native::MalformedCounts&) {
    raise_malformed();
  }
}

PartitionCounts& counts_of(py::handle counts) {
  if (!py::isinstance<PartitionCounts>(counts)) glue::raise_type_error(kExpectedCounts);
  auto* instance = reinterpret_cast<py::detail::instance*>(counts.ptr());
  py::detail::value_and_holder held =
      instance->get_value_and_holder(py::detail::get_type_info(typeid(PartitionCounts)));
  if (!held.holder_constructed()) glue::raise_type_error(kNoCounts);
  return held.value_ptr<PartitionCounts>()[0];
}

const PartitionCounts& merged_counts(py::handle counts, const PassPlan& plan) {
  if (!py::isinstance<PartitionCounts>(counts)) glue::raise_type_error(kNotCounts);
  const PartitionCounts& held = counts_of(counts);
  PartitionCounts::For(plan).check_same_shape(held);
  return held;
}

py::object counts_getstate(const py::object& self) {
  const std::vector<uint8_t> bytes = encode_counts(counts_of(self));
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void counts_setstate(const py::object& self, const py::object& state) {
  if (!py::isinstance<PartitionCounts>(self)) glue::raise_type_error(kExpectedCounts);
  if (!PyBytes_CheckExact(state.ptr())) raise_malformed();
  // Decoded whole before the instance changes: a refused state leaves it as it was.
  PartitionCounts decoded = decode_counts(as_span(py::reinterpret_borrow<py::bytes>(state)));
  auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
  py::detail::type_info* type = py::detail::get_type_info(typeid(PartitionCounts));
  py::detail::value_and_holder held = instance->get_value_and_holder(type);
  if (held.holder_constructed()) {
    // Counts that are set again are replaced whole, as a Python object's state would be.
    *held.value_ptr<PartitionCounts>() = std::move(decoded);
    return;
  }
  // An instance made by __new__ alone, as unpickling makes it: constructed here.
  held.value_ptr() = new PartitionCounts(std::move(decoded));
  type->init_instance(instance, nullptr);
}

}  // namespace vk::single_pass_miner
