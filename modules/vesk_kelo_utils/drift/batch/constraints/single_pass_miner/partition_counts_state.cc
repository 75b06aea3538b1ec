#include "partition_counts_state.h"

#include <cstring>
#include <limits>
#include <memory>
#include <optional>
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
  for (std::size_t id = 0; id < column.size(); ++id) write_category_value(out, column.value(id));
  native::WriteFirstSeen(out, column.first);
}

CategoryIds read_categories(native::CountsReader& in) {
  // A flag per value: how many values follow, each at least a byte. Ids are int32.
  const auto frequent = in.Bytes();
  if (frequent.size() >= static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    raise_malformed();
  }
  CategoryIds column;
  column.frequent.reserve(frequent.size());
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
    // Every tally and column takes a byte at least, so a count past what is left is malformed;
    // up to that, the lists are made as long as their counts, no longer.
    const auto listed = [&in](uint64_t count) {
      if (count > in.remaining()) raise_malformed();
      return static_cast<std::size_t>(count);
    };
    const uint64_t buckets = in.Varint();
    counts.buckets.reserve(listed(buckets));
    for (uint64_t k = 0; k < buckets; ++k) counts.buckets.push_back(native::ReadBucketTally(in));
    const uint64_t columns = in.Varint();
    counts.categories.reserve(listed(columns));
    for (uint64_t k = 0; k < columns; ++k) counts.categories.push_back(read_categories(in));
    const uint64_t grouped = in.Varint();
    counts.grouped.reserve(listed(grouped));
    std::vector<std::optional<std::size_t>> ranked(counts.categories.size());
    counts.grouped_columns.reserve(grouped);
    for (uint64_t k = 0; k < grouped; ++k) {
      const auto column = static_cast<std::size_t>(in.Below(columns));
      counts.grouped.push_back(
          native::ReadCategoryBucketTally(in, counts.categories[column].size()));
      counts.grouped_columns.push_back(column);
      // Each chunk gives every frequent category it meets a row in each tally with bounds over
      // its column, and first sees it there: rows and first-seen categories are the same ids. So
      // what the partial results list per tally stays within the tally's own bytes.
      const native::CategoryBucketTally& tally = counts.grouped.back();
      const native::FirstSeen& first = counts.categories[column].first;
      if (tally.bounds() > 0) {
        // Counted once per column: many tallies over one large column cost no more than it.
        if (!ranked[column]) ranked[column] = first.ranked();
        if (tally.held() != *ranked[column]) raise_malformed();
        tally.ForEachRow([&first](int32_t id) {
          if (!first.Ranked(id)) raise_malformed();
        });
      }
    }
    const uint64_t pairs = in.Varint();
    counts.pairs.reserve(listed(pairs));
    counts.pair_columns.reserve(pairs);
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

py::object held_counts(PartitionCounts counts) {
  return py::cast(HeldCounts{std::make_shared<const PartitionCounts>(std::move(counts))});
}

std::shared_ptr<const PartitionCounts> counts_of(py::handle counts) {
  if (!py::isinstance<HeldCounts>(counts)) glue::raise_type_error(kExpectedCounts);
  const HeldCounts* held = glue::constructed<HeldCounts>(counts);
  if (held == nullptr || !held->counts) glue::raise_type_error(kNoCounts);
  return held->counts;
}

std::shared_ptr<const PartitionCounts> merged_counts(py::handle counts, const PassPlan& plan) {
  if (!py::isinstance<HeldCounts>(counts)) glue::raise_type_error(kNotCounts);
  std::shared_ptr<const PartitionCounts> held = counts_of(counts);
  PartitionCounts::For(plan).check_same_shape(*held);
  return held;
}

py::object counts_getstate(const py::object& self) {
  const std::vector<uint8_t> bytes = encode_counts(*counts_of(self));
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void counts_setstate(const py::object& self, const py::object& state) {
  if (!py::isinstance<HeldCounts>(self)) glue::raise_type_error(kExpectedCounts);
  if (!PyBytes_CheckExact(state.ptr())) raise_malformed();
  // Decoded whole before the instance changes: a refused state leaves it as it was. Decoding
  // calls Python, so whether the instance holds counts is only asked afterwards.
  auto decoded = std::make_shared<const PartitionCounts>(
      decode_counts(as_span(py::reinterpret_borrow<py::bytes>(state))));
  if (HeldCounts* held = glue::constructed<HeldCounts>(self)) {
    // Counts that are set again are replaced whole, as a Python object's state would be; readers
    // keep the counts they pinned.
    held->counts = std::move(decoded);
    return;
  }
  // An instance made by __new__ alone, as unpickling makes it: constructed here.
  auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
  py::detail::type_info* type = py::detail::get_type_info(typeid(HeldCounts));
  py::detail::value_and_holder held = instance->get_value_and_holder(type);
  held.value_ptr() = new HeldCounts{std::move(decoded)};
  type->init_instance(instance, nullptr);
}

py::object counts_iadd(py::object self, py::object other) {
  if (!py::isinstance<HeldCounts>(other)) {
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  }
  std::shared_ptr<const PartitionCounts> mine = counts_of(self);
  std::shared_ptr<const PartitionCounts> theirs = counts_of(other);
  while (true) {
    // Merged into a copy, never in place: the counts held may be pinned by a reader, and merging
    // calls Python, which lets other threads read or write meanwhile. Merged with themselves,
    // they are read from the pinned original.
    auto merged = std::make_shared<PartitionCounts>(mine->copy());
    merged->merge(*theirs);
    std::shared_ptr<const PartitionCounts> now_mine = counts_of(self);
    std::shared_ptr<const PartitionCounts> now_theirs = counts_of(other);
    if (now_mine == mine && now_theirs == theirs) {
      glue::constructed<HeldCounts>(self)->counts = std::move(merged);
      return self;
    }
    // Another writer replaced either side meanwhile: merged again from what both hold now, so
    // the sum is of two states that were held at one moment.
    mine = std::move(now_mine);
    theirs = std::move(now_theirs);
  }
}

}  // namespace vk::single_pass_miner
