// The additive design y ~ 1 + f_1 + f_2 + …: the model matrix [1 | C_1 | C_2 | …] of the
// terms (each kind in src/terms), one penalty per smoothing parameter and the Additive
// predictor.
#pragma once

#include <vector>

#include "../error.hpp"
#include "../matrix.hpp"
#include "../stop_request.hpp"
#include "../terms/term_spec.hpp"
#include "design.hpp"
#include "term_placement.hpp"

namespace krelm {

/// Builds every term in order and lays them out after the intercept. Penalties follow the
/// terms (two for a tensor term, margin a first). null_space_dim counts the unpenalised
/// directions: p minus, per group of penalties sharing columns, the rank of their sum.
/// Errors: InvalidParameter "Additive term {t} reads column {col} but x has only {d} columns"
/// (checked for all terms before any is built); then the first term builder's error;
/// Interrupted, from `stop` asked inside the term builders and between terms.
[[nodiscard]] Expected<Design> build_additive_design(const MatrixRef& x,
                                                     const std::vector<TermSpec>& terms,
                                                     const IterationHook* stop = nullptr);

/// InvalidParameter "Additive term {t} reads column {col} but x has only {d} columns" for the
/// first column outside a covariate matrix of `width` columns.
[[nodiscard]] Expected<void> check_term_columns(const std::vector<TermSpec>& terms,
                                                std::uint64_t width);

}  // namespace krelm
