// A fixed ridge on the coefficients of every term: the penalty blocks that keep a binomial
// fit finite when a term separates the classes, or when columns of different terms are
// collinear. The drivers hold these blocks at their given weight; they are no smoothing
// parameters and are never searched.
#pragma once

#include "../error.hpp"
#include "design.hpp"

namespace krelm {

/// Smallest ridge weight accepted: below it the blocks' eigenvalues fall under the rank
/// tolerance of the penalty log determinants, and the ridge would not count as a penalty.
constexpr double min_ridge = 1e-8;

/// Appends one block ε·I on each term's columns (all columns but the intercept), after the
/// design's own penalties, and counts them in `fixed_penalties`. A single-smooth design is
/// one term. Error: InvalidParameter when ε is not finite or below `min_ridge`.
[[nodiscard]] Expected<void> add_ridge_penalties(Design& design, double ridge);

}  // namespace krelm
