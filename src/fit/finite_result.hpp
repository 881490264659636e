// A fit whose scale, edf, coefficients or REML value are not finite cannot be a converged
// fit, whatever the iterations reported.
#pragma once

#include <optional>
#include <string_view>

#include "fitted_gam.hpp"

namespace krelm {

/// The name of the first non-finite field among "scale", "edf", "beta" and "reml_value",
/// or nothing when all are finite.
[[nodiscard]] std::optional<std::string_view> first_non_finite_field(const FittedGam& fit);

/// Clears `converged` when a field is not finite.
void refuse_non_finite_convergence(FittedGam& fit);

}  // namespace krelm
