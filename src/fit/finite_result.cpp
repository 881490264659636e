// Finite results (see the header).
#include "finite_result.hpp"

#include <cmath>

namespace krelm {

// Fields are checked in a fixed order, so a fit with both a NaN scale and a NaN β reports "scale";
// "edf" covers the total and every per-term entry.
std::optional<std::string_view> first_non_finite_field(const FittedGam& fit) {
  if (!std::isfinite(fit.scale)) {
    return "scale";
  }
  if (!std::isfinite(fit.edf_total) || !fit.edf_per_term.allFinite()) {
    return "edf";
  }
  if (!fit.beta.allFinite()) {
    return "beta";
  }
  if (!std::isfinite(fit.reml_value)) {
    return "reml_value";
  }
  return std::nullopt;
}

void refuse_non_finite_convergence(FittedGam& fit) {
  if (first_non_finite_field(fit)) {
    fit.converged = false;
  }
}

}  // namespace krelm
