// The sort order of covariate values: numeric, with NaNs last.
#pragma once

#include <cmath>

namespace krelm {

/// A strict weak order on doubles, identical to `<` on non-NaN values, NaNs after all others.
inline bool sorts_before(double left, double right) {
  if (std::isnan(left)) {
    return false;
  }
  return std::isnan(right) || left < right;
}

}  // namespace krelm
