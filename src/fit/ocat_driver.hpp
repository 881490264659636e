// The fit driver of the ordered categorical family: checks the data, then estimates the log
// smoothing parameters and the R − 2 log-gap thresholds jointly with the shape score and the
// ordered-categorical Newton solver.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "../design/design.hpp"
#include "../error.hpp"
#include "../family/family.hpp"
#include "../matrix.hpp"
#include "../outer/outer_newton.hpp"
#include "fit_data.hpp"
#include "fitted_gam.hpp"

namespace krelm {

/// The data checks of the ordered categorical family, in order: rows of x against y,
/// weight length, R ≥ 3, y rounding into 1..R, R − 2 thresholds, then valid weights.
/// Errors: InvalidParameter with the message users see.
[[nodiscard]] Expected<void> check_ocat_data(const Family& family, std::size_t x_rows,
                                             const VectorRef& y,
                                             const std::optional<Vector>& prior_weights);

/// Fits the Ocat `family` on any design (consumed) and the rows of `data`.
/// Errors: the data checks, then the first score evaluation's or the final fit's error;
/// after 50 accepted steps the fit is returned with converged = false.
[[nodiscard]] Expected<FittedGam> fit_ocat_design(const Family& family, Design design, FitData data,
                                                  const IterationHook& between_iterations = {});

/// Fits the Ocat `family` (R and starting thresholds) with a "cr", "re" or "cr_stable"
/// smooth of column 0 of x and the rows of `data` (its x_rows is x's). Errors: InvalidParameter
/// "design must be 'cr', 're', or 'cr_stable'; got {design}", the design builder's errors,
/// the data checks, then the first score evaluation's or the final fit's error; after 50
/// accepted steps the fit is returned with converged = false.
[[nodiscard]] Expected<FittedGam> fit_ocat(const Family& family, const MatrixRef& x, FitData data,
                                           const std::string& design_name, std::size_t k,
                                           const IterationHook& between_iterations = {});

}  // namespace krelm
