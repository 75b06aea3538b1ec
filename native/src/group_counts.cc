/*
 * Counts rows of a column against lists of tests, and can split each value test's rows by a second
 * list of tests on a parallel label column. The tests are independent: one row may count under
 * several of them or under none. Results are flat vectors in the order of the tests given.
 */
#include "vk/native/group_counts.h"

#include <cstddef>

namespace vk::native {

std::vector<int64_t> CountMatches(std::span<const double> values,
                                  std::span<const ValueTest> tests) {
  std::vector<int64_t> counts(tests.size(), 0);
  for (double x : values) {
    for (std::size_t t = 0; t < tests.size(); ++t) {
      if (tests[t].Matches(x)) ++counts[t];
    }
  }
  return counts;
}

GroupCounts CountGroupDistribution(std::span<const double> values,
                                   std::span<const ValueTest> value_tests,
                                   std::span<const double> labels,
                                   std::span<const ValueTest> label_tests) {
  const std::size_t n_labels = label_tests.size();
  GroupCounts out;
  out.value_rows.assign(value_tests.size(), 0);
  out.label_rows.assign(value_tests.size() * n_labels, 0);
  // Label tests passed by the current row; at most n_labels entries.
  std::vector<std::size_t> passed(n_labels);
  std::size_t n = values.size();
  // Without label tests the labels are never read and may be left empty.
  if (n_labels > 0 && labels.size() < n) n = labels.size();
  for (std::size_t i = 0; i < n; ++i) {
    const double x = values[i];
    std::size_t n_passed = 0;
    bool labels_done = false;
    for (std::size_t v = 0; v < value_tests.size(); ++v) {
      if (!value_tests[v].Matches(x)) continue;
      ++out.value_rows[v];
      // The label is tested at most once per row, on the first value test that matches; later
      // matches reuse passed.
      if (!labels_done && n_labels > 0) {
        const double y = labels[i];
        for (std::size_t l = 0; l < n_labels; ++l) {
          if (label_tests[l].Matches(y)) passed[n_passed++] = l;
        }
        labels_done = true;
      }
      // Rows of the table are value tests: with 3 label tests, value test 2 and label test 1 meet
      // at 2 * 3 + 1 = 7.
      int64_t* row = out.label_rows.data() + v * n_labels;
      for (std::size_t k = 0; k < n_passed; ++k) ++row[passed[k]];
    }
  }
  return out;
}

}  // namespace vk::native
