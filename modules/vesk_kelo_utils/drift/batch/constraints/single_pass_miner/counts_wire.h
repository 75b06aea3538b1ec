// Moving counts between processes in pieces of bounded size: a pass cuts each partition's
// encoded counts into pieces (source, offset, total, data), and every merge on the way to the
// driver reassembles the pieces of each source it gets, merges the sources and cuts the result
// again. No value that crosses the JVM holds more than one piece, whatever the counts' size.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "partition_counts_type.h"

namespace vk::single_pass_miner {

// Field names of a piece, in the order the pass emits them.
inline constexpr const char* kPieceSchema = "source long, offset long, total long, data binary";

// Largest piece the pass emits, and pieces per record batch of its output.
inline constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
inline constexpr std::size_t kPiecesPerBatch = 4;

// The pieces of one source's encoded counts, as an iterator: record batches of the piece fields
// (for mapInArrow), or tuples of them, keyed with `key` for a shuffle when `key` is set.
class PieceStream {
 public:
  enum class Form { kBatches, kTuples, kKeyed };
  PieceStream(std::vector<uint8_t> bytes, int64_t source, std::size_t piece_bytes, Form form,
              int64_t key = 0);
  py::object next();

 private:
  py::tuple piece(std::size_t at, std::size_t size) const;
  std::vector<uint8_t> bytes_;
  int64_t source_;
  std::size_t piece_bytes_;
  Form form_;
  int64_t key_;
  std::size_t at_ = 0;
};

// Reassembles the pieces of any number of sources, in any order, and merges the sources.
class PieceAssembler {
 public:
  // A piece: (source, offset, total, data), or (key, piece) when `keyed`.
  void add(py::handle item, bool keyed);
  // The merged sources' encoding: a lone source's bytes as they came. None without a source.
  std::optional<std::vector<uint8_t>> finish_bytes();
  std::optional<PartitionCounts> finish_counts();

 private:
  struct Pending {
    int64_t total = 0;
    int64_t received = 0;
    std::map<int64_t, std::vector<uint8_t>> parts;  // by offset
  };
  void complete(Pending& pending);
  void check_finished() const;
  std::map<int64_t, Pending> pending_;
  std::set<int64_t> done_;
  std::optional<std::vector<uint8_t>> only_;
  std::optional<PartitionCounts> merged_;
};

// Adds _PieceStream and _CountsMerger to the module.
void register_counts_wire(py::module_& m);

// Merges the pieces of an RDD of the pass's piece rows on the executors, in a tree of
// shuffles of pieces, and returns the merged counts' pieces collected on the driver assembled;
// `empty` when there are none.
py::object merge_pieces(const py::object& pieces, PartitionCounts empty);

}  // namespace vk::single_pass_miner
