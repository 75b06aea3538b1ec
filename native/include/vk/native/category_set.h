// Membership of values in a fixed set of category texts, for testing whole payload columns
// against the categories a constraint learned.
//
// Values and keys are compared by their Python text form (str()): an integer 1 matches the key
// "1" and the key 1, a float 1.0 does not (its text is "1.0"). The set is built once from the
// keys' texts; each test is one hash lookup, so a column of n values costs O(n) whatever the
// number of keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vk::native {

// Python's repr()/str() of a float: the shortest text that reads back to the same double, in
// positional notation when the decimal exponent lies in [-4, 16) and in scientific notation
// ("1e+16", "1.5e-05") otherwise; integral values keep ".0"; "nan", "inf", "-inf".
std::string PyFloatText(double value);

// Python's str() of an integer.
std::string PyIntText(std::int64_t value);
std::string PyUintText(std::uint64_t value);

class CategorySet {
 public:
  CategorySet() = default;
  explicit CategorySet(std::span<const std::string> keys);

  std::size_t size() const { return keys_.size(); }
  bool Contains(std::string_view text) const { return keys_.find(text) != keys_.end(); }

  // out[i] is true when the text form of values[i] is no key (an outlier). `out` must be as
  // long as `values`.
  void OutlierMask(std::span<const std::string_view> values, std::span<bool> out) const;
  void OutlierMask(std::span<const std::int64_t> values, std::span<bool> out) const;
  void OutlierMask(std::span<const std::uint64_t> values, std::span<bool> out) const;
  void OutlierMask(std::span<const double> values, std::span<bool> out) const;
  // Booleans read as "True" and "False".
  void OutlierMask(std::span<const bool> values, std::span<bool> out) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> keys_;
};

}  // namespace vk::native
