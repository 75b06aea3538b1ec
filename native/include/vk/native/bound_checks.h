// Whole-column tests of the in-memory distribution, category and grouped range
// constraints.
//
// The interpreter compares its own integers and floats exactly, while numpy
// scalars compare through double; a bound therefore records which of the two it
// was, so that a column test gives what the per-value test would give for every
// value, including integers beyond 2^53.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vk::native {

enum class BoundKind : std::uint8_t {
  kExactReal,     // plain float: compared exactly with integers
  kNumpyReal,     // numpy float: integers are converted to double first
  kExactInteger,  // plain integer: compared exactly with floats
  kNumpyInteger,  // numpy integer: exact with integers, converted to double
                  // against floats
};

struct Bound {
  static Bound ExactReal(double v) { return {BoundKind::kExactReal, v, 0}; }
  static Bound NumpyReal(double v) { return {BoundKind::kNumpyReal, v, 0}; }
  static Bound ExactInteger(std::int64_t v) { return {BoundKind::kExactInteger, 0.0, v}; }
  static Bound NumpyInteger(std::int64_t v) { return {BoundKind::kNumpyInteger, 0.0, v}; }

  BoundKind kind;
  double real;           // real kinds
  std::int64_t integer;  // integer kinds
};

// value < bound and value > bound. A NaN on either side makes both false.
bool IsLess(std::int64_t value, const Bound &bound);
bool IsGreater(std::int64_t value, const Bound &bound);
bool IsLess(double value, const Bound &bound);
bool IsGreater(double value, const Bound &bound);

// A closed band [lower, upper]: a value is outside when value < lower or value
// > upper.
struct Band {
  Bound lower;
  Bound upper;
};

// Position of each value in `keys` (the first equal one), or -1; with `codes`
// (one per key), the code of that key instead of its position. Doubles are
// equal as numbers: 0.0 and -0.0 are one key, and a NaN key or value matches
// nothing.
std::vector<std::int32_t> LookupCodes(std::span<const std::int64_t> values,
                                      std::span<const std::int64_t> keys,
                                      std::span<const std::int32_t> codes = {});
std::vector<std::int32_t> LookupCodes(std::span<const double> values, std::span<const double> keys,
                                      std::span<const std::int32_t> codes = {});

// Ranges of one key: the key's rows are those whose code equals `group`. A row
// of the key violates it when no band contains the row's value (so a key
// without bands rejects all its rows). Several keys may share a group: a row is
// flagged when it violates any of them.
struct KeyBands {
  std::int32_t group;
  std::vector<Band> bands;
};

// Per row, 1 when the row violates one of the keys of its group; rows with a
// code outside [0, groups) are never flagged. `codes` and `values` have one
// entry per row.
std::vector<std::uint8_t> OutsideKeyBands(std::span<const std::int32_t> codes,
                                          std::span<const std::int64_t> values,
                                          std::span<const KeyBands> keys, std::int32_t groups);
std::vector<std::uint8_t> OutsideKeyBands(std::span<const std::int32_t> codes,
                                          std::span<const double> values,
                                          std::span<const KeyBands> keys, std::int32_t groups);

}  // namespace vk::native
