// The logistic function F(t) = 1/(1 + e^{−t}), shared by the logit link, the prediction
// methods and the extended log-F family.
#pragma once

#include <cmath>

namespace krelm {

/// 1/(1 + e^{−t}) for t ≥ 0 and e^{t}/(1 + e^{t}) below, so exp never sees a large positive
/// argument and neither branch overflows.
inline double logistic(double t) {
  if (t >= 0.0) {
    return 1.0 / (1.0 + std::exp(-t));
  }
  const double e = std::exp(t);
  return e / (1.0 + e);
}

}  // namespace krelm
