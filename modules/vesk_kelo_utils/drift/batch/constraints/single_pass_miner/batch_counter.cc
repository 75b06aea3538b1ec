// The one-pass counter: a partition's counts folded as its batches are read, then merged across
// partitions.
//
// The learner hands the selected training columns to Spark's mapInArrow with a _BatchCounter.
// Each partition is cut into the same chunks of 10000 rows as the partition function cuts it,
// every chunk is counted by the same kernels, and its counts are folded at once into one
// _PartitionCounts, so nothing grows with the rows. The partition's counts leave it encoded, in
// pieces of bounded size, and are merged on the executors in a tree of shuffles of such pieces;
// the driver turns the one merged result into partial results, one per column or
// column pair, that list every category where the getters would place it had they merged the
// chunk-by-chunk list.

#include "batch_counter.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arrow_columns.h"
#include "category_order.h"
#include "common.h"
#include "counts_wire.h"
#include "partition_counts_state.h"
#include "partition_counts_type.h"
#include "pass_plan.h"
#include "vk/native/chunk_counts.h"
#include "vk/native/keyed_hash.h"
#include "vk/native/partition_counts.h"
#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"

using namespace pybind11::literals;

namespace vk::single_pass_miner {
namespace {

constexpr const char* kTooManyChunks = "A partition holds more chunks than can be counted";
constexpr const char* kNotABatch = "batches must give pyarrow.RecordBatch objects";
constexpr const char* kOffsetsChanged =
    "A record batch column's offsets changed while it was read and now run outside its values";
constexpr const char* kTooFewColumns = "A record batch has fewer columns than the counter reads";
constexpr const char* kCountsDoc =
    "What one pass of the miner counted over a partition, or over several partitions merged: "
    "rows per bucket, per frequent category and bucket, per category and category pair. Counts "
    "once held never change: a write (+=, __setstate__) replaces them whole, so a read in another "
    "thread gives the counts before or after it, never a mix.";
constexpr const char* kCountsGetStateDoc =
    "The counts encoded as bytes, for pickling. Raises TypeError for an instance that holds no "
    "counts.";
constexpr const char* kCountsSetStateDoc =
    "Sets the counts from bytes that __getstate__ returned, replacing any counts held. Raises "
    "ValueError for anything else (values past those a counter writes among them), changing "
    "nothing. The counts set take at most 64 bytes of memory per byte of the state.";
constexpr const char* kCountsAddDoc =
    "Adds the counts of another partition of the same pass; returns these counts. Where other "
    "threads replace either side meanwhile, the sum is of what both held at one moment, no write "
    "lost. Raises ValueError for counts of another miner and OverflowError for a sum past a "
    "count, changing nothing.";
constexpr const char* kCounterDoc =
    "The miner's counting as a mapInArrow function: each partition's record batches are counted "
    "in chunks of 10000 rows into one _PartitionCounts, with memory bounded by the categories "
    "and buckets counted.";
constexpr const char* kCountsNbytesDoc =
    "Bytes the native tallies hold (category values, which are Python objects, left out), "
    "estimated from their sizes: what the merged counts cost a driver, for benchmarks.";
constexpr const char* kCounterInitDoc = "Keeps the miner whose columns and categories to count.";
constexpr const char* kCounterColumnsDoc =
    "The names of the columns the counting reads, each once, in the miner's column order.";
constexpr const char* kCounterCallDoc =
    "Counts one partition: batches is an iterator of Arrow record batches whose columns are "
    "those of columns(), in that order (under any names). Returns an iterator of record batches "
    "of the partition's encoded _PartitionCounts in pieces of at most 1 MiB, with the fields of "
    "`schema`: source (the partition), offset, total (bytes of the encoding) and data. A "
    "column's batches may differ in type. Raises TypeError for a category that is not a text, "
    "number, boolean, bytes, decimal, date, time or timestamp without a time zone, or "
    "duration, for a batch that is not a pyarrow.RecordBatch and for a column of a nested, "
    "union, list view, run-end encoded or extension type; ValueError for a batch with fewer "
    "columns than columns(), or whose buffers do not hold its rows (offsets past their values, "
    "dictionary indices past their dictionary). Buffers may lie at any address.";
constexpr const char* kCounterMergedDoc =
    "Merges the pieces of the counts of every partition (an RDD of the rows __call__ emits) on "
    "the executors, in one Spark job whose every stage moves pieces, and returns the merged "
    "_PartitionCounts; empty counts when there are no partitions.";
constexpr const char* kCounterAssembleDoc =
    "The _PartitionCounts of pieces (an iterable of (source, offset, total, data) rows, as "
    "__call__ emits them), every source merged; empty counts of this miner when there are none. "
    "Raises ValueError for pieces that are malformed or incomplete.";
constexpr const char* kCounterPartialsDoc =
    "The merged _PartitionCounts of all partitions as the miner's partial results: one per "
    "bucket column, per categorical-numeric column pair and per categorical pair, each as the "
    "getters take them. Raises TypeError for anything else than _PartitionCounts and ValueError "
    "for counts of another miner.";

// One chunk's columns, gathered from the pieces of the batches that fall into it.
struct ChunkColumns {
  int64_t rows = 0;
  std::vector<std::vector<double>> buckets;
  std::vector<std::vector<int32_t>> codes;
};

// The code each text of a categorical column maps to, as met so far in the partition, so that
// a text column's batches are coded natively: no dictionary of Python values per batch, and a
// frequent-category lookup per distinct text rather than per batch.
class TextCodes {
 public:
  // Keyed per process: the texts are the data's.
  static uint64_t Hash(std::string_view text) { return native::KeyedHash(text); }

  const int32_t* find(std::string_view text, uint64_t hash) const {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask; slots_[at].used; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.hash == hash && texts_[slot.text] == text) return &slot.code;
    }
    return nullptr;
  }

  void insert(std::string_view text, uint64_t hash, int32_t code) {
    if ((texts_.size() + 1) * 2 > slots_.size()) grow();
    texts_.emplace_back(text);
    place(Slot{hash, static_cast<uint32_t>(texts_.size() - 1), code, true});
  }

  std::size_t size() const { return texts_.size(); }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t text = 0;
    int32_t code = -1;
    bool used = false;
  };

  void place(const Slot& slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = slot.hash & mask;
    while (slots_[at].used) at = (at + 1) & mask;
    slots_[at] = slot;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, old.size() * 2), Slot{});
    for (const Slot& slot : old) {
      if (slot.used) place(slot);
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::string> texts_;
};

// Texts a column keeps codes of; past them, its batches are dictionary encoded, so that memory
// follows the categories counted rather than the texts met.
constexpr std::size_t kMaxCodedTexts = 4096;

class BatchPass {
  // A category column of the batch being read: texts in place while the column has met few,
  // else the counter's own copy, made when first needed.
  struct CategoryArray {
    py::object array;
    std::optional<ArrowTexts> texts;  // a text column's layout as checked
    bool owned = false;
  };

 public:
  BatchPass(py::object miner, PassPlan& plan, int64_t partition)
      : miner_(std::move(miner)),
        plan_(plan),
        partition_(partition),
        counts_(PartitionCounts::For(plan)) {
    chunk_.buckets.resize(plan.base.bucket_columns.size());
    chunk_.codes.resize(plan.categories.size());
    texts_.resize(plan.categories.size());
    std::vector<std::size_t> group_of(plan.categories.size(), plan.categories.size());
    for (std::size_t k = 0; k < plan.grouped.size(); ++k) {
      std::size_t& group = group_of[plan.grouped[k].column];
      if (group == plan.categories.size()) {
        group = grouped_by_column_.size();
        grouped_by_column_.emplace_back();
      }
      grouped_by_column_[group].push_back(k);
    }
  }

  void read(const py::object& batch) {
    // The columns' buffers are read in place below, and by pyarrow's compute, which trusts them:
    // only pyarrow's own batch is read so, once its buffers are checked to hold its rows. Its
    // validate() checks the ends of each column's offsets, not those between, nor dictionary
    // indices; validate(full=True) would, but it also decodes every text's UTF-8, which costs
    // far more than these checks.
    py::object batch_type = glue::import("pyarrow").attr("RecordBatch");
    if (!batch.get_type().is(batch_type)) glue::raise_type_error(kNotABatch);
    const auto read = static_cast<Py_ssize_t>(py::len(plan_.read));
    if (batch.attr("num_columns").cast<Py_ssize_t>() < read) {
      glue::raise_value_error(kTooFewColumns);
    }
    batch.attr("validate")();
    const auto rows = static_cast<int64_t>(batch.attr("num_rows").cast<int64_t>());
    // An extension column's array is made by the caller's own class: its types are refused
    // before any array of the batch is made, so that every array read below is pyarrow's own.
    py::object field = batch.attr("schema").attr("field");
    for (Py_ssize_t k = 0; k < read; ++k) check_.check_type(field(k).attr("type"));
    // Column k of a batch is column k of columns(), whatever the frame calls it.
    py::object column = batch.attr("column");
    std::vector<py::object> arrays;
    for (Py_ssize_t k = 0; k < read; ++k) arrays.push_back(column(k));
    // Whatever pyarrow's compute reads is the counter's own copy of the column, checked as it is
    // made: between a check of the batch and the compute, Python code runs, and with it any
    // finaliser that a garbage collection calls, which may rewrite a caller's buffers. float64
    // bucket columns and texts read in place take values only from the batch; the texts'
    // offsets are checked where they lie, and again at each read. Each column's layout is asked
    // once, and every read of the batch goes through what was checked.
    std::vector<ArrowColumn> bucket_columns;
    for (Py_ssize_t k : plan_.bucket_read) {
      bucket_columns.push_back(doubles_of(check_.owned(arrays[k])));
    }
    // Each batch is read by its own types: Spark keeps a column's type through a partition, but
    // a direct call may hand a text column as string in one batch and large_string in the next,
    // whose offsets differ in width. Codes are keyed by the texts, so both read alike.
    py::object types = glue::import("pyarrow").attr("types");
    std::vector<CategoryArray> category_arrays;
    for (Py_ssize_t k : plan_.category_read) {
      py::object type = arrays[k].attr("type");
      if (glue::truthy(types.attr("is_string")(type)) ||
          glue::truthy(types.attr("is_large_string")(type))) {
        category_arrays.push_back(CategoryArray{arrays[k], check_.texts(arrays[k]), false});
      } else {
        category_arrays.push_back(CategoryArray{check_.owned(arrays[k]), std::nullopt, true});
      }
    }
    int64_t start = 0;
    while (start < rows) {
      const int64_t take = std::min(rows - start, kChunkRows - chunk_.rows);
      for (std::size_t k = 0; k < bucket_columns.size(); ++k) {
        append_doubles(bucket_columns[k], start, take, chunk_.buckets[k]);
      }
      for (std::size_t k = 0; k < category_arrays.size(); ++k) {
        append_codes(k, category_arrays[k], start, take, chunk_.codes[k]);
      }
      chunk_.rows += take;
      start += take;
      if (chunk_.rows == kChunkRows) count_chunk();
    }
  }

  PartitionCounts finish() {
    if (chunk_.rows > 0) count_chunk();
    return std::move(counts_);
  }

 private:
  // The doubles of a bucket column that came out of check_.owned(), so they are aligned; a
  // column of another type is cast as a whole, once per batch.
  static ArrowColumn doubles_of(py::object array) {
    py::object float64 = glue::import("pyarrow").attr("float64")();
    if (!glue::truthy(array.attr("type").attr("equals")(float64))) {
      array = array.attr("cast")(float64);
    }
    return arrow_column(std::move(array));
  }

  // Rows [start, start + take) of a bucket column.
  static void append_doubles(const ArrowColumn& column, int64_t start, int64_t take,
                             std::vector<double>& out) {
    py::gil_scoped_release release;
    native::AppendDoubles(reinterpret_cast<const double*>(column.data), column.validity,
                          column.offset + start, take, out);
  }

  // The id of a category value met in column k, or -1 when the column does not count it.
  int32_t category_id(std::size_t k, py::handle value) {
    const PassCategoryColumn& plan = plan_.categories[k];
    if (is_null(value.ptr())) return -1;
    const bool frequent = !plan.frequent.is_none() && glue::py_in(value, plan.frequent);
    return plan.all_values || frequent ? counts_.categories[k].add(category_value(value), frequent)
                                       : -1;
  }

  // Rows [start, start + take) of a category column.
  void append_codes(std::size_t k, CategoryArray& column, int64_t start, int64_t take,
                    std::vector<int32_t>& out) {
    if (column.texts && texts_[k].size() <= kMaxCodedTexts) {
      append_texts(k, *column.texts, start, take, out);
      return;
    }
    if (!column.owned) {
      column.array = check_.owned(column.array);
      column.owned = true;
    }
    append_dictionary_codes(k, column.array.attr("slice")(start, take), out);
  }

  // Rows [start, start + take) of a text column read in place.
  void append_texts(std::size_t k, const ArrowTexts& texts, int64_t start, int64_t take,
                    std::vector<int32_t>& out) {
    TextCodes& known = texts_[k];
    const std::size_t base = out.size();
    const int64_t first = texts.column.offset + start;
    out.resize(base + static_cast<std::size_t>(take));
    std::vector<int64_t> unknown;  // rows whose text is new to the column
    bool within = true;
    {
      py::gil_scoped_release release;
      for (int64_t i = 0; i < take; ++i) {
        int32_t& code = out[base + static_cast<std::size_t>(i)];
        code = -1;
        if (!arrow_valid(texts.column.validity, first + i)) continue;
        const std::optional<std::string_view> text = texts.text(first + i);
        if (!text) {
          within = false;
          break;
        }
        const int32_t* found = known.find(*text, TextCodes::Hash(*text));
        if (found != nullptr) {
          code = *found;
        } else {
          unknown.push_back(i);
        }
      }
    }
    if (!within) glue::raise_value_error(kOffsetsChanged);
    for (int64_t i : unknown) {
      const std::optional<std::string_view> read = texts.text(first + i);
      if (!read) glue::raise_value_error(kOffsetsChanged);
      const std::string_view text = *read;
      const uint64_t hash = TextCodes::Hash(text);
      const int32_t* found = known.find(text, hash);
      int32_t code = 0;
      if (found != nullptr) {
        code = *found;
      } else {
        py::object value = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
        if (!value) throw py::error_already_set();
        code = category_id(k, value);
        known.insert(text, hash, code);
      }
      out[base + static_cast<std::size_t>(i)] = code;
    }
  }

  void append_dictionary_codes(std::size_t k, const py::object& array, std::vector<int32_t>& out) {
    py::object encoded = array.attr("dictionary_encode")();
    // The values' == and hash may be a caller's code, as may whatever listed them: read from a
    // snapshot, so that the list cannot change under the loop.
    py::tuple values = glue::snapshot(
        dictionary_values(encoded.attr("dictionary"), plan_.read[plan_.category_read[k]]));
    std::vector<int32_t> remap;
    remap.reserve(values.size());
    for (py::handle value : values) remap.push_back(category_id(k, value));
    // A dictionary array stays as it is: its indices may be of any integer type.
    py::object index_array = encoded.attr("indices");
    py::object int32 = glue::import("pyarrow").attr("int32")();
    if (!glue::truthy(index_array.attr("type").attr("equals")(int32))) {
      index_array = index_array.attr("cast")(int32);
    }
    const ArrowColumn indices = arrow_column(index_array);
    py::gil_scoped_release release;
    native::AppendDictionaryCodes(reinterpret_cast<const int32_t*>(indices.data), indices.validity,
                                  indices.offset, indices.length, remap, out);
  }

  void count_chunk() {
    if (chunks_ >= native::kMaxChunks)
      glue::raise(PyExc_OverflowError, py::make_tuple(kTooManyChunks));
    const native::ChunkRank rank = native::MakeChunkRank(partition_, chunks_++);
    logger().attr("info")(py::int_(chunk_.rows));
    const Plan& base = plan_.base;
    std::vector<std::optional<native::BucketCodes>> codes(base.bucket_columns.size());
    auto bucket_codes = [&](std::size_t k) -> const native::BucketCodes& {
      if (!codes[k]) {
        py::gil_scoped_release release;
        codes[k] = native::CodeBuckets(chunk_.buckets[k]);
      }
      return *codes[k];
    };

    log_phase(kStartLog, kNumericPhase);
    for (std::size_t k = 0; k < base.bucket_columns.size(); ++k) {
      counts_.buckets[k].Add(bucket_codes(k));
    }
    log_phase(kCompleteLog, kNumericPhase);

    log_phase(kStartLog, kGroupedPhase);
    if (debug_enabled()) {
      py::object bucket_columns;
      for (std::size_t c = 0; c < base.categorical.size(); ++c) {
        for (const NumericPlan& numeric : base.numeric) {
          if (numeric.bucket_position >= 0) continue;
          if (!bucket_columns) bucket_columns = py::str(miner_.attr("bucket_columns"));
          glue::log_debug(logger(),
                          glue::format(kNotFoundLog, numeric.bucket_name, bucket_columns));
        }
      }
    }
    // Per categorical column, its frequent categories ranked by their first row; per bucket
    // column, each row's bucket with bounds: made once a chunk, then every (categorical, numeric)
    // pair is one tight pass over the rows.
    std::vector<std::optional<native::WantedRows>> wanted(plan_.categories.size());
    for (std::size_t column : plan_.grouped_sources) {
      if (wanted[column]) continue;
      const std::vector<uint8_t>& flags = counts_.categories[column].frequent;
      {
        py::gil_scoped_release release;
        wanted[column] = native::RankWantedRows(chunk_.codes[column], flags);
      }
      counts_.categories[column].first.Add(wanted[column]->codes, rank);
    }
    std::vector<std::optional<std::vector<int32_t>>> bucket_rows(base.bucket_columns.size());
    {
      py::gil_scoped_release release;
      // The tallies of one categorical column are counted together, in one look at its rows.
      std::vector<native::CategoryBucketTally*> tallies;
      std::vector<std::span<const int32_t>> numbers;
      for (const std::vector<std::size_t>& same_column : grouped_by_column_) {
        tallies.clear();
        numbers.clear();
        for (std::size_t k : same_column) {
          const PassGrouped& grouped = plan_.grouped[k];
          std::optional<std::vector<int32_t>>& rows = bucket_rows[grouped.bucket];
          if (!rows) {
            rows =
                native::BucketNumbers(chunk_.buckets[grouped.bucket], counts_.grouped[k].bounds());
          }
          tallies.push_back(&counts_.grouped[k]);
          numbers.emplace_back(*rows);
        }
        native::CategoryBucketTally::AddChunks(*wanted[plan_.grouped[same_column[0]].column],
                                               tallies, numbers);
      }
    }
    log_phase(kCompleteLog, kGroupedPhase);

    log_phase(kStartLog, kPairPhase);
    for (std::size_t k = 0; k < plan_.pairs.size(); ++k) {
      const PassPair& pair = plan_.pairs[k];
      const auto source_ids = static_cast<int32_t>(counts_.categories[pair.source_column].size());
      const auto target_ids = static_cast<int32_t>(counts_.categories[pair.target_column].size());
      py::gil_scoped_release release;
      const native::PairCounts chunk_counts =
          native::CountPairs(chunk_.codes[pair.source_column], chunk_.codes[pair.target_column],
                             source_ids, target_ids);
      counts_.pairs[k].Add(chunk_counts, rank, chunk_.rows);
    }
    log_phase(kCompleteLog, kPairPhase);

    counts_.rows += chunk_.rows;
    chunk_.rows = 0;
    for (auto& values : chunk_.buckets) values.clear();
    for (auto& values : chunk_.codes) values.clear();
  }

  py::object miner_;
  PassPlan& plan_;
  int64_t partition_;
  int64_t chunks_ = 0;
  PartitionCounts counts_;
  ChunkColumns chunk_;
  std::vector<std::vector<std::size_t>> grouped_by_column_;  // plan_.grouped by categorical column
  std::vector<TextCodes> texts_;                             // per categorical column
  ArrowColumnCheck check_;
};

// ---- _BatchCounter

void counter_init(py::object self, py::object miner) { self.attr("miner") = miner; }

py::list counter_columns(py::object self) { return make_pass_plan(self.attr("miner")).read; }

int64_t partition_index() {
  py::object context = glue::import("pyspark").attr("TaskContext").attr("get")();
  return context.is_none() ? 0 : context.attr("partitionId")().cast<int64_t>();
}

// The mapInArrow function: the partition's encoded counts in pieces.
py::object counter_call(py::object self, py::object batches) {
  glue::log_info(logger(), kInPartitionLog);
  py::object miner = self.attr("miner");
  if (debug_enabled()) {
    glue::log_debug(logger(), glue::format(kColumnsLog, py::str(miner.attr("columns"))));
  }
  PassPlan plan = make_pass_plan(miner);
  BatchPass pass(miner, plan, partition_index());
  for (py::handle batch : batches) pass.read(py::reinterpret_borrow<py::object>(batch));
  PartitionCounts counts = pass.finish();
  std::vector<uint8_t> bytes = encode_counts(counts);
  counts = PartitionCounts();
  return py::cast(
      PieceStream(std::move(bytes), partition_index(), kPieceBytes, PieceStream::Form::kBatches));
}

py::object counter_merged(py::object self, py::object pieces) {
  return merge_pieces(pieces, PartitionCounts::For(make_pass_plan(self.attr("miner"))));
}

py::object counter_assemble(py::object self, py::object pieces) {
  PieceAssembler assembler;
  for (py::handle piece : pieces) assembler.add(piece, false);
  std::optional<PartitionCounts> merged = assembler.finish_counts();
  if (merged) return held_counts(std::move(*merged));
  return held_counts(PartitionCounts::For(make_pass_plan(self.attr("miner"))));
}

// The merged counts as partial results: one per bucket column, per (categorical, numeric) pair
// and per categorical pair, in the order in which the partition function lists them.
py::list counter_partials(py::object self, py::object counts_object) {
  PassPlan plan = make_pass_plan(self.attr("miner"));
  const std::shared_ptr<const PartitionCounts> pinned = merged_counts(counts_object, plan);
  const PartitionCounts& counts = *pinned;
  py::list out;
  if (counts.rows == 0) return out;  // no chunk, no partial result

  for (std::size_t k = 0; k < plan.base.bucket_columns.size(); ++k) {
    native::BucketCodes codes;
    for (const auto& [index, rows] : counts.buckets[k].Ascending()) {
      codes.values.push_back(index);
      codes.counts.push_back(rows);
    }
    py::dict entry;
    entry[kValueSpanKey] = value_span_text(plan.base.bucket_columns[k], codes);
    out.append(entry);
  }

  const py::str count_key(kCount);
  for (std::size_t k = 0; k < plan.grouped.size(); ++k) {
    const PassGrouped& grouped = plan.grouped[k];
    NumericPlan& numeric = plan.base.numeric[grouped.numeric];
    const CategoryIds& column = counts.categories[grouped.column];
    const native::CategoryBucketTally& tally = counts.grouped[k];
    py::dict content;
    content[kSourceColumn] = plan.base.categorical[grouped.categorical].name;
    py::dict ranges;
    content[kRanges] = ranges;
    content[kTargetColumn] = numeric.name;
    for (int32_t id : column.first.Ordered()) {
      py::list records;
      tally.ForEachCell(id, [&](int64_t b, int64_t rows) {
        records.append(
            range_record(bucket_range(numeric, static_cast<std::size_t>(b)), count_key, rows));
      });
      content[kIsInteger] = py::bool_(numeric.is_integer);
      ranges[py::str(column.value(id))] = records;
    }
    py::dict entry;
    entry[kGroupedSpanKey] = content;
    out.append(entry);
  }

  for (std::size_t k = 0; k < plan.pairs.size(); ++k) {
    const PassPair& pair = plan.pairs[k];
    const native::PairTally& tally = counts.pairs[k];
    const CategoryIds& source = counts.categories[pair.source_column];
    const CategoryIds& target = counts.categories[pair.target_column];
    auto count_mapping = [&](const native::PairTally::Side& side, const CategoryIds& ids) {
      py::dict mapping;
      for (int32_t id : placed_order(side, ids, false))
        mapping[ids.value(id)] = py::int_(side.Rows(id));
      return mapping;
    };
    const auto joint_cells = tally.Joint();
    py::dict joint;
    for (int32_t s : placed_order(tally.source(), source, true)) {
      py::dict targets;
      const auto found = joint_cells.find(s);
      if (found != joint_cells.end()) {
        for (const auto& [t, cell] : found->second) targets[target.value(t)] = py::int_(cell.rows);
      }
      joint[source.value(s)] = targets;
    }
    py::dict content;
    content[kSourceColumn] = plan.base.pairs[k].source;
    content[kTargetColumn] = plan.base.pairs[k].target;
    content[kSrcUniqueCounts] = count_mapping(tally.source(), source);
    content[kTrgtUniqueCounts] = count_mapping(tally.target(), target);
    content[kActualJointCounts] = joint;
    content[kRowCount] = py::int_(tally.rows());
    py::dict entry;
    entry[kPairFrequencyKey] = content;
    out.append(entry);
  }
  return out;
}

}  // namespace

// Node and bucket overheads of the standard containers are estimated, not measured.
py::int_ counts_nbytes(py::object self) {
  constexpr std::size_t kMapNode = 48;   // a std::map node of (double, int64_t)
  constexpr std::size_t kHashNode = 56;  // an unordered_map node of (uint64_t, Cell) and its bucket
  const std::shared_ptr<const PartitionCounts> pinned = counts_of(self);
  const PartitionCounts& counts = *pinned;
  std::size_t bytes = sizeof(PartitionCounts);
  for (const native::BucketTally& tally : counts.buckets)
    bytes += tally.Ascending().size() * kMapNode;
  for (const CategoryIds& column : counts.categories) {
    bytes += column.frequent.size() + column.first.ranks().size() * sizeof(native::FirstSeen::Rank);
  }
  for (const native::CategoryBucketTally& tally : counts.grouped) bytes += tally.CellBytes();
  for (const native::PairTally& tally : counts.pairs) {
    for (const native::PairTally::Side* side : {&tally.source(), &tally.target()}) {
      bytes += side->entries.size() * sizeof(native::PairTally::Entry);
    }
    bytes += tally.cells().size() * kHashNode;
  }
  return py::int_(bytes);
}

void register_batch_counter(py::module_& m) {
  // A native value type; its methods are native functions, so a wrong call is told in Python's
  // own words.
  py::class_<HeldCounts> counts(m, "_PartitionCounts", kCountsDoc);
  counts.attr("__module__") = kModule;
  // Not pybind11's pickle support: its __setstate__ is a constructor, which skips an instance
  // that holds counts already without a word.
  glue::ClassBuilder(counts)
      .def("__getstate__", &counts_getstate, kCountsGetStateDoc)
      .def("__setstate__", &counts_setstate, "state"_a, kCountsSetStateDoc)
      .def("__iadd__", &counts_iadd, "other"_a, kCountsAddDoc)
      .def("nbytes", &counts_nbytes, kCountsNbytesDoc);

  glue::ClassBuilder counter(m, "_BatchCounter", py::tuple(), kCounterDoc);
  counter.def_init(&counter_init, "miner"_a, kCounterInitDoc)
      .def("columns", &counter_columns, kCounterColumnsDoc)
      .def("__call__", &counter_call, "batches"_a, kCounterCallDoc)
      .def("partials", &counter_partials, "counts"_a, kCounterPartialsDoc)
      .def("merged", &counter_merged, "pieces"_a, kCounterMergedDoc)
      .def("assemble", &counter_assemble, "pieces"_a, kCounterAssembleDoc)
      .attr("schema", py::str(kPieceSchema));
  register_counts_wire(m);
}

}  // namespace vk::single_pass_miner
