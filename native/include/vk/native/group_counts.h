// Counting of a group's rows per value (or bin) and per class entry in one pass.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vk::native {

// Test of one value against a row: inside [lo, hi] (both inclusive), equal to `lo`, or never.
// Comparisons are IEEE ones, so a missing value (NaN) passes no test, and an equality test made
// for a missing value matches no row.
struct ValueTest {
  enum class Kind { kRange, kEqual, kNever };

  static ValueTest Range(double lo, double hi) { return {Kind::kRange, lo, hi}; }
  static ValueTest Equal(double value) { return {Kind::kEqual, value, value}; }
  static ValueTest Never() { return {Kind::kNever, 0.0, 0.0}; }

  bool Matches(double x) const {
    switch (kind) {
      case Kind::kRange:
        return x >= lo && x <= hi;
      case Kind::kEqual:
        return x == lo;
      case Kind::kNever:
        break;
    }
    return false;
  }

  Kind kind;
  double lo;
  double hi;
};

// Row counts of each test, counted on its own: a row passing several tests (a value on a bound
// shared by two bins) counts in each of them.
std::vector<int64_t> CountMatches(std::span<const double> values, std::span<const ValueTest> tests);

struct GroupCounts {
  // Rows passing each value test.
  std::vector<int64_t> value_rows;
  // Rows passing value test v and label test l, at [v * label_tests + l].
  std::vector<int64_t> label_rows;
};

// One pass over rows i of `values` and `labels` (same length): value_rows[v] counts the rows
// whose value passes value_tests[v]; label_rows[v * |label_tests| + l] those of them whose label
// also passes label_tests[l]. Tests are independent of one another, so a repeated or overlapping
// test counts the same rows again. Returns empty counts (all zero) when `values` is empty.
// `labels` holds one label per row; it may be empty when there is no label test.
GroupCounts CountGroupDistribution(std::span<const double> values,
                                   std::span<const ValueTest> value_tests,
                                   std::span<const double> labels,
                                   std::span<const ValueTest> label_tests);

}  // namespace vk::native
