// The units a fit runs in. The score and the solves carry a few absolute floors (the scale
// floor, ridges, rank tolerances) sized for data of order one; a Gaussian response of order
// 1e-5 or centred at 1e12, a Gamma response of order 1e-50, or weights of order 1e-12 would
// meet those floors and give a different fit. The request therefore fits the response in
// working units — y' = (y − shift)/c on the identity link (Gaussian), y' = y/c on the log
// link (Gamma, inverse Gaussian), c a power of two so the division is exact — and weights
// w/m where the scale is estimated as φ/w (Gaussian, inverse Gaussian), each chosen only
// when the data lie outside a band around one, then maps the result back to the caller's
// units.
#pragma once

#include <cstddef>
#include <optional>

#include "../design/design.hpp"
#include "../error.hpp"
#include "../family/family.hpp"
#include "../outer/outer_newton.hpp"
#include "fitted_gam.hpp"

namespace krelm {

/// y_caller = shift + response_scale·y_working (identity link) or response_scale·y_working
/// (log link); w_caller = weight_scale·w_working.
struct WorkingUnits {
  double shift = 0.0;
  double response_scale = 1.0;
  double weight_scale = 1.0;
};

/// The units `family` is fitted in for this y and these weights: all identities for data
/// whose spread, centre and mean weight are of order one (their fits stay bit for bit as
/// they are) and for the families without working units.
[[nodiscard]] WorkingUnits working_units(FamilyKind family, const VectorRef& y,
                                         const std::optional<Vector>& weights);

/// fit_glm, run in working units (the design's column 0 is the intercept that absorbs the
/// shift, or ln c on the log link) and mapped back to the caller's units.
[[nodiscard]] Expected<FittedGam> fit_glm_in_working_units(
    FamilyKind family, Design design, std::size_t x_rows, Vector y,
    std::optional<Vector> prior_weights, const IterationHook& between_iterations);

}  // namespace krelm
