/*
 * Cuts encoded partition counts into pieces small enough for Spark to move, and puts them back
 * together through a tree of merges. PieceStream emits the pieces of one encoding, each carrying
 * its source, offset and total length, so PieceAssembler can take them in whatever order a shuffle
 * delivers them. An assembler is fed with add and then ended by one finish call, which refuses
 * sources that are still incomplete. _CountsMerger runs that cycle once per partition and level,
 * and merge_pieces chains the levels on the driver and decodes the final result.
 */
#include "counts_wire.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "common.h"
#include "partition_counts_state.h"

using namespace pybind11::literals;

namespace vk::single_pass_miner {
namespace {

constexpr const char* kMergerDoc =
    "One level of the merge of a pass's counts, as an RDD's mapPartitionsWithIndex function: "
    "reassembles the pieces of every source in its partition, merges the sources and cuts the "
    "result into pieces again, keyed for the next level's shuffle unless it is the last.";
constexpr const char* kMergerInitDoc =
    "groups: partitions of the next level, 0 for the last level; keyed: whether the pieces come "
    "keyed from a shuffle; piece_bytes: the largest piece to emit, by default sized for the next "
    "level's shuffle (1 MiB at the last level). Raises TypeError for a value that is not an "
    "int, ValueError for a negative groups or a piece_bytes below 1 and OverflowError for "
    "either above 2147483647.";
constexpr const char* kMergerCallDoc =
    "Merges the pieces of partition `split` (0 to 2147483647); returns an iterator of the "
    "merged counts' pieces. Raises ValueError for pieces that are malformed or incomplete.";
constexpr const char* kNoPieces = "_PieceStream instance holds no pieces";
// Column names of a record batch, in the order of a piece tuple's four fields, so that a batch row
// read back as a tuple has the layout PieceAssembler::add expects.
constexpr const char* kSourceField = "source";
constexpr const char* kOffsetField = "offset";
constexpr const char* kTotalField = "total";
constexpr const char* kDataField = "data";

// Sources one merger takes at each level of the tree.
constexpr int64_t kFanIn = 8;
// pyspark's partitionBy writes a shuffle record once it holds more items than min(10 x its
// partitions, 1000), at first; pieces sized so that such a record stays near this size.
constexpr std::size_t kShuffleRecordBytes = std::size_t{4} << 20;
constexpr std::size_t kSmallestPiece = std::size_t{4} << 10;

// The piece size at which one shuffle record of a full batch of items stays near
// kShuffleRecordBytes. For 13 groups a record may hold 131 items, giving 4194304 / 131 = 32017
// bytes; from 100 groups on the item count stops at 1001 and the size at 4190 bytes. The caller
// handles groups of 0 itself, since no shuffle follows then.
std::size_t shuffle_piece_bytes(int64_t groups) {
  const auto items = static_cast<std::size_t>(std::min<int64_t>(10 * groups, 1000)) + 1;
  return std::clamp(kShuffleRecordBytes / items, kSmallestPiece, kPieceBytes);
}

// A non-negative integer of a piece. The exact type check keeps out bool and other int subclasses,
// and a value past 64 bits is refused by its overflow flag rather than read as a number.
int64_t field(py::handle value) {
  if (!PyLong_CheckExact(value.ptr())) raise_malformed();
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0 || number < 0) raise_malformed();
  return number;
}

}  // namespace

// ---- PieceStream

PieceStream::PieceStream(std::vector<uint8_t> bytes, int64_t source, std::size_t piece_bytes,
                         Form form, int64_t key)
    : bytes_(std::move(bytes)),
      source_(source),
      piece_bytes_(piece_bytes),
      form_(form),
      key_(key) {}

// The tuple form of a piece, whose total is the length of the whole encoding and not of this
// piece. The bytes are copied, so the tuple doesn't depend on the stream's buffer.
py::tuple PieceStream::piece(std::size_t at, std::size_t size) const {
  return py::make_tuple(source_, at, bytes_.size(),
                        py::bytes(reinterpret_cast<const char*>(bytes_.data() + at), size));
}

py::object PieceStream::next() {
  // Empty bytes end the iteration at the first call, which is how a merger with nothing to pass on
  // yields no pieces.
  if (at_ >= bytes_.size()) throw py::stop_iteration();
  if (form_ != Form::kBatches) {
    // The last piece takes what is left: 10 bytes in pieces of 4 go out at offsets 0, 4 and 8 with
    // sizes 4, 4 and 2.
    const std::size_t size = std::min(piece_bytes_, bytes_.size() - at_);
    py::tuple out = piece(at_, size);
    at_ += size;
    if (form_ == Form::kKeyed) return py::make_tuple(key_, out);
    return out;
  }
  py::list sources, offsets, totals, data;
  for (std::size_t k = 0; k < kPiecesPerBatch && at_ < bytes_.size(); ++k) {
    const std::size_t size = std::min(piece_bytes_, bytes_.size() - at_);
    sources.append(source_);
    offsets.append(at_);
    totals.append(bytes_.size());
    data.append(py::bytes(reinterpret_cast<const char*>(bytes_.data() + at_), size));
    at_ += size;
  }
  // After the last piece the buffer is freed before the Arrow arrays are built, so the encoding
  // isn't held beside them. This has to follow the loop, which still reads the total from the
  // buffer's size.
  if (at_ >= bytes_.size()) {
    bytes_.clear();
    bytes_.shrink_to_fit();
    at_ = 1;  // stays past the (now empty) end
  }
  py::object pa = glue::import("pyarrow");
  py::object int64 = pa.attr("int64")();
  py::list arrays;
  arrays.append(pa.attr("array")(sources, "type"_a = int64));
  arrays.append(pa.attr("array")(offsets, "type"_a = int64));
  arrays.append(pa.attr("array")(totals, "type"_a = int64));
  arrays.append(pa.attr("array")(data, "type"_a = pa.attr("binary")()));
  py::list names;
  for (const char* name : {kSourceField, kOffsetField, kTotalField, kDataField}) names.append(name);
  return pa.attr("RecordBatch").attr("from_arrays")(arrays, "names"_a = names);
}

// ---- PieceAssembler

void PieceAssembler::add(py::handle item, bool keyed) {
  // Subclasses of tuple pass too, among them pyspark's Row.
  if (!PyTuple_Check(item.ptr())) raise_malformed();
  py::handle piece = item;
  // The shuffle key has done its work once the item is in this partition, so only its presence is
  // checked.
  if (keyed) {
    if (PyTuple_GET_SIZE(item.ptr()) != 2) raise_malformed();
    piece = PyTuple_GET_ITEM(item.ptr(), 1);
    if (!PyTuple_Check(piece.ptr())) raise_malformed();
  }
  if (PyTuple_GET_SIZE(piece.ptr()) != 4) raise_malformed();
  const int64_t source = field(PyTuple_GET_ITEM(piece.ptr(), 0));
  const int64_t offset = field(PyTuple_GET_ITEM(piece.ptr(), 1));
  const int64_t total = field(PyTuple_GET_ITEM(piece.ptr(), 2));
  PyObject* data = PyTuple_GET_ITEM(piece.ptr(), 3);
  const char* start = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_Check(data)) {
    start = PyBytes_AS_STRING(data);
    size = PyBytes_GET_SIZE(data);
  } else if (PyByteArray_Check(data)) {  // how Spark's rows hold binary values
    start = PyByteArray_AS_STRING(data);
    size = PyByteArray_GET_SIZE(data);
  } else {
    raise_malformed();
  }
  // A piece of a source already merged would open that source anew and could count its rows twice.
  // The size is compared with total - offset, which is positive by then, because offset + size
  // could overflow.
  if (done_.contains(source) || size == 0 || total <= 0 || offset >= total ||
      size > total - offset) {
    raise_malformed();
  }
  // The first piece of a source fixes its total and later ones must agree. The received bytes
  // can't exceed that total, so a source is handed to complete exactly when they reach it.
  Pending& pending = pending_[source];
  if (pending.parts.empty()) pending.total = total;
  if (pending.total != total || size > total - pending.received) raise_malformed();
  // Copies the data, so the caller may drop the item after add returns. A second piece at the same
  // offset is refused, not replaced.
  auto [at, added] = pending.parts.try_emplace(offset, start, start + size);
  if (!added) raise_malformed();
  pending.received += size;
  if (pending.received == pending.total) {
    complete(pending);
    done_.insert(source);
    pending_.erase(source);
  }
}

// Joins a source's parts by ascending offset and merges the result. A matching byte count alone
// doesn't prove the parts fit: with a total of 10, parts of 6 bytes at 0 and 4 bytes at 4 add up,
// yet the second starts at 4 where 6 is due.
void PieceAssembler::complete(Pending& pending) {
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(pending.total));
  for (auto& [offset, part] : pending.parts) {
    if (offset != static_cast<int64_t>(bytes.size())) raise_malformed();  // a gap or an overlap
    bytes.insert(bytes.end(), part.begin(), part.end());
    // Swapping with an empty vector releases the part's memory at once, so the copy doesn't double
    // the whole source.
    std::vector<uint8_t>().swap(part);
  }
  // The first source is kept encoded and is decoded only when a second one arrives. A partition
  // with a single source thus passes its bytes on without decoding and encoding them. From the
  // second source on, merged_ holds the result and only_ stays empty.
  if (!merged_ && !only_) {
    only_ = std::move(bytes);
    return;
  }
  if (!merged_) {
    merged_ = decode_counts(*only_);
    only_.reset();
  }
  merged_->merge(decode_counts(bytes));
}

void PieceAssembler::check_finished() const {
  if (!pending_.empty()) raise_malformed();  // a source lacks pieces
}

// Ends the assembler: the result may be moved out of it, so one finish call is all it can serve.
// No value means that no source came in.
std::optional<std::vector<uint8_t>> PieceAssembler::finish_bytes() {
  check_finished();
  if (only_) return std::move(only_);
  if (merged_) return encode_counts(*merged_);
  return std::nullopt;
}

// The same end for a caller that wants the counts themselves; here a lone source is decoded after
// all.
std::optional<PartitionCounts> PieceAssembler::finish_counts() {
  check_finished();
  if (only_) return decode_counts(*only_);
  return std::move(merged_);
}

// ---- _CountsMerger

namespace {

// Partitions and pieces are counted and sized in Java ints.
constexpr long long kLargestJavaInt = 2147483647;

// An int argument within [lowest, kLargestJavaInt]: ValueError below, OverflowError above, each
// naming the argument only.
int64_t java_int(const py::object& value, const char* name, long long lowest,
                 const char* below_message) {
  // The overflow flag is consulted before the number, which is -1 for any int past 64 bits. So
  // 2**70 gives the OverflowError and not the message for values that are too low, while -2**70
  // gives the ValueError.
  glue::check_int(value, name);
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (number == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  if (overflow < 0 || (overflow == 0 && number < lowest)) glue::raise_value_error(below_message);
  if (overflow > 0 || number > kLargestJavaInt) {
    glue::raise(PyExc_OverflowError, py::make_tuple(std::string(name) + " must be at most " +
                                                    std::to_string(kLargestJavaInt)));
  }
  return number;
}

void merger_init(py::object self, py::object groups, py::object keyed, py::object piece_bytes) {
  java_int(groups, "groups", 0, "groups must not be negative");
  if (!piece_bytes.is_none())
    java_int(piece_bytes, "piece_bytes", 1, "piece_bytes must be positive");
  self.attr("groups") = groups;
  self.attr("keyed") = py::bool_(glue::truthy(keyed));
  // None is stored as it is; merger_call then derives the size from groups.
  self.attr("piece_bytes") = piece_bytes;
}

py::object merger_call(py::object self, py::object split, py::object iterator) {
  const int64_t index = java_int(split, "split", 0, "split must not be negative");
  // Checked again: the fields are plain attributes, which anyone may have set since.
  const int64_t groups = java_int(self.attr("groups"), "groups", 0, "groups must not be negative");
  const bool keyed = glue::truthy(self.attr("keyed"));
  py::object chosen = self.attr("piece_bytes");
  const std::size_t piece_bytes =
      !chosen.is_none() ? static_cast<std::size_t>(
                              java_int(chosen, "piece_bytes", 1, "piece_bytes must be positive"))
      : groups == 0 ? kPieceBytes
                    : shuffle_piece_bytes(groups);
  // The whole partition is read and merged before the first piece goes out, so malformed input
  // raises here and not midway through the output.
  PieceAssembler assembler;
  for (py::handle item : iterator) assembler.add(item, keyed);
  std::optional<std::vector<uint8_t>> bytes = assembler.finish_bytes();
  if (!bytes) bytes.emplace();  // nothing to pass on: an empty iterator
  if (groups == 0) {
    return py::cast(PieceStream(std::move(*bytes), index, piece_bytes, PieceStream::Form::kTuples));
  }
  // The merged result becomes one source of the next level, named by this partition's index, which
  // is unique within the level as the assembler requires. Eight neighbouring indices share a key:
  // partitions 8 to 15 all go to partition 1.
  return py::cast(PieceStream(std::move(*bytes), index, piece_bytes, PieceStream::Form::kKeyed,
                              index / kFanIn));
}

}  // namespace

void register_counts_wire(py::module_& m) {
  py::class_<PieceStream> stream(m, "_PieceStream",
                                 "An iterator of the pieces of one source's encoded counts.");
  stream.def("__iter__", [](py::object self) { return self; }).def("__next__", [](py::handle self) {
    // Python can make an instance with __new__ alone: it has no pieces, not unread memory.
    PieceStream* pieces = glue::constructed<PieceStream>(self);
    if (pieces == nullptr) glue::raise_type_error(kNoPieces);
    return pieces->next();
  });
  stream.attr("__module__") = kModule;

  glue::ClassBuilder merger(m, "_CountsMerger", py::tuple(), kMergerDoc);
  merger
      .def_init(&merger_init, "groups"_a, "keyed"_a = false, "piece_bytes"_a = py::none(),
                kMergerInitDoc)
      .def("__call__", &merger_call, "split"_a, "iterator"_a, kMergerCallDoc);
}

// Runs the tree of merges and returns the held counts of all pieces, or `empty` when there are
// none. The loop only describes the levels; Spark does the work at collect.
py::object merge_pieces(const py::object& pieces, PartitionCounts empty) {
  py::object merger = global("_CountsMerger");
  py::object builtins = glue::import("builtins");
  auto partitions = pieces.attr("getNumPartitions")().cast<int64_t>();
  // rdd.mapPartitionsWithIndex(merger).partitionBy(groups, int)..., each level a stage of the
  // same job; pieces go to partition source // fan-in of the next level.
  py::object level = pieces;
  bool keyed = false;
  while (true) {
    // Rounded up, so that every key index / kFanIn is below groups. 100 partitions shrink to 13,
    // then 2, then 1, and the single partition left gets groups of 0, which ends the loop after
    // its merge.
    const int64_t groups = partitions > 1 ? (partitions + kFanIn - 1) / kFanIn : 0;
    level = level.attr("mapPartitionsWithIndex")(merger(groups, keyed));
    if (groups == 0) break;
    level = level.attr("partitionBy")(groups, builtins.attr("int"));
    // Only the pieces entering the first level come without a key; partitionBy hands on (key,
    // piece) pairs.
    keyed = true;
    partitions = groups;
  }
  py::list collected = level.attr("collect")();
  PieceAssembler assembler;
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(collected.ptr()); ++k) {
    assembler.add(PyList_GET_ITEM(collected.ptr(), k), false);
    // The collected piece is copied: let it go at once.
    collected[py::int_(k)] = py::none();
  }
  collected = py::list();
  // The last level has at most one partition and so one source, which is decoded here without a
  // further merge.
  std::optional<PartitionCounts> merged = assembler.finish_counts();
  return held_counts(merged ? std::move(*merged) : std::move(empty));
}

}  // namespace vk::single_pass_miner
