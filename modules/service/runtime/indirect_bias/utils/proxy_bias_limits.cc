// Thresholds of the correlated-attribute search. Readers look them up on this module at each
// comparison, so a value changed at run time applies from the next comparison on.
#include "vk/pyglue/pyglue.h"

namespace py = pybind11;

PYBIND11_MODULE(proxy_bias_limits, m) {
  m.doc() = "Thresholds of the in-memory indirect-bias analysis.";
  // Lowest test accuracy of a categorical protected attribute's model whose attributes are
  // reported.
  m.attr("MODEL_ACCURACY_THRESHOLD") = 0.75;
  // Lowest rounded share with which one attribute is reported on its own.
  m.attr("CO_RELATED_ATTR_COEFF_THRESHOLD") = 0.25;
  // Total of rounded shares the leading attributes must reach together when no single one
  // reaches CO_RELATED_ATTR_COEFF_THRESHOLD.
  m.attr("CUMULATIVE_CO_RELATION_COEFF_THRESHOLD") = 0.75;
}
