// The units a fit runs in. The score and the solves carry a few absolute floors (the scale
// floor, ridges, rank tolerances) and start their searches at fixed points, sized for data
// of order one; a Gaussian response of order 1e-5 or centred at 1e12, a Gamma response of
// order 1e-50, a scaled t response of order 1e3, or weights of order 1e-12 would meet those
// floors and give a different fit. The request therefore fits the response in working units
// — y' = (y − shift)/c on the identity link (Gaussian, scaled t), y' = y/c on the log link
// (Gamma, inverse Gaussian, quasi-Poisson, Tweedie) — and weights w/mean(w) wherever the
// dispersion is estimated (Gaussian, inverse Gaussian, the quasi families, Gamma, Tweedie,
// scaled t), then maps the result back to the caller's units. Most families move only a
// response outside a band around one, by a power of two so the division is exact and
// ordinary data keep their fit.
// The scaled t, Tweedie and the inverse Gaussian, whose outer searches settle edf more
// loosely than 1e-6, always run on data of exactly unit size (the spread for t, the
// geometric mean on the log link), so that y and c·y are the same working data up to
// rounding and give the same fit.
#pragma once

#include <cstddef>
#include <optional>

#include "../design/design.hpp"
#include "../error.hpp"
#include "../family/family.hpp"
#include "../outer/outer_newton.hpp"
#include "fit_data.hpp"
#include "fitted_gam.hpp"

namespace krelm {

/// y_caller = shift + response_scale·y_working (identity link) or response_scale·y_working
/// (log link); w_caller = weight_scale·w_working.
struct WorkingUnits {
  double shift = 0.0;
  double response_scale = 1.0;
  double weight_scale = 1.0;

  /// True when the working units are the caller's own.
  [[nodiscard]] bool are_callers() const {
    return shift == 0.0 && response_scale == 1.0 && weight_scale == 1.0;
  }
};

/// values = shift + scale·values': the shift is the mean when it lies more than 16 spreads
/// from 0, the scale the power of two nearest to the spread (the root mean square when not
/// shifted) when that lies outside [1/16, 16]; otherwise 0 and 1, so values of order one
/// keep their own units.
struct LocationUnits {
  double shift = 0.0;
  double scale = 1.0;
};

/// The location units of `values` (see LocationUnits).
[[nodiscard]] LocationUnits location_units(const VectorRef& values);

/// √(mean (y − ȳ)²), through deviations divided by the largest so that responses beyond
/// 1e154 do not overflow their squares; 1 for a constant response or a non-finite spread.
[[nodiscard]] double spread_about_mean(const VectorRef& y);

/// The units `family` is fitted in for this y and these weights: all identities for data
/// whose spread and centre are of order one and whose weights have mean one (their fits
/// stay bit for bit as they are; not in the scaled t, Tweedie and inverse Gaussian, which
/// always run in exact units) and for the families without working units (the count, binary and
/// ordinal families, whose responses cannot be rescaled).
[[nodiscard]] WorkingUnits working_units(FamilyKind family, const VectorRef& y,
                                         const std::optional<Vector>& weights);

/// fit_glm, run in working units (the design's column 0 is the intercept that absorbs the
/// shift, or ln c on the log link) and mapped back to the caller's units.
[[nodiscard]] Expected<FittedGam> fit_glm_in_working_units(FamilyKind family, Design design,
                                                           FitData data,
                                                           const IterationHook& between_iterations);

/// Where the starting σ² (scaled t) or φ (Tweedie) of a shape-aware fit came from.
enum class StartScale {
  Default,  ///< the default for data of order one: it stays as it is in working units
  Callers,  ///< given in the caller's units: taken into working units
};

/// fit_shape_aware, run in working units and mapped back.
[[nodiscard]] Expected<FittedGam> fit_shape_aware_in_working_units(
    FamilyKind family, Design design, FitData data, Vector start, StartScale start_scale,
    const IterationHook& between_iterations);

}  // namespace krelm
