/*
 * Sorts the categories of one side of a pair by chunk rank, then by value under Python's own
 * comparison, then by id.
 */
#include "category_order.h"

#include <cstddef>

#include "common.h"

using namespace pybind11::literals;

namespace vk::single_pass_miner {

std::vector<int32_t> placed_order(const native::PairTally::Side& side, const CategoryIds& ids,
                                  bool by_first) {
  py::list keyed;
  // With by_first false, last chunks 3 and 5 become -3 and -5, so the value of chunk 5 comes
  // first.
  for (const native::PairTally::Entry& entry : side.entries) {
    // Ranks of held values are never negative, so negating one is defined.
    const int64_t chunk = by_first ? entry.first : -entry.last;
    keyed.append(py::make_tuple(chunk, ids.value(entry.id), entry.id));
  }
  py::object sorted = glue::import("builtins").attr("sorted");
  py::list order;
  try {
    order = sorted(keyed);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    // This sorts the whole list again without the values.
    order = sorted(keyed, "key"_a = glue::import("operator").attr("itemgetter")(0, 2));
  }
  std::vector<int32_t> out;
  out.reserve(py::len(order));
  for (py::handle item : order) out.push_back(item[py::int_(2)].cast<int32_t>());
  return out;
}

}  // namespace vk::single_pass_miner
