// The fit driver of the seven exponential families: data checks, the outer Newton search
// on the Laplace score, one final inner fit and the post-fit quantities.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "../design/design.hpp"
#include "../error.hpp"
#include "../family/family.hpp"
#include "../outer/outer_newton.hpp"
#include "fit_data.hpp"
#include "fitted_gam.hpp"

namespace krelm {

/// The start of every message that refuses a binomial fit for separable classes.
constexpr std::string_view separable_classes_message =
    "the classes of y are separable by the covariates (the fitted probabilities run to 0 and "
    "1, the coefficients without bound); use fewer or coarser terms, a fixed ridge on the "
    "coefficients (ridge=), or a different model";

/// Fits `family` (Gaussian … InverseGaussian) on the design (consumed) and the rows of
/// `data`, which the fit owns. Errors: InvalidParameter for bad
/// data, then the score's or the final fit's errors (a search that stops unconverged returns
/// its last fit with converged = false); for the binomial
/// families without fixed penalties, InvalidParameter `separable_classes_message` when a
/// fitted probability reached the family's clamp. The design's fixed penalties (a ridge)
/// are held at ρ = 0 and left out of the record's ρ, λ and edf_per_term.
[[nodiscard]] Expected<FittedGam> fit_glm(FamilyKind family, Design design, FitData data,
                                          const IterationHook& between_iterations = {});

/// The data checks of fit_glm alone, in their order (rows, weight length, response
/// domain, finite response, valid weights).
[[nodiscard]] Expected<void> check_glm_data(FamilyKind family, std::size_t x_rows,
                                            const VectorRef& y,
                                            const std::optional<Vector>& prior_weights);

}  // namespace krelm
