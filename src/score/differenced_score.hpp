// A score whose gradient and Hessian come from its values alone, by finite differences of
// refitted scores, and the search that resumes from a stalled one with it. The score
// kernels hold the inner fit's working weights fixed in their gradients; where those
// weights move quickly with the coefficients (a narrow quantile loss, many coefficients),
// the neglected part can leave the outer search without a descent direction short of the
// minimum. Values alone carry no such error.
#pragma once

#include "../error.hpp"
#include "../matrix.hpp"
#include "../outer/outer_newton.hpp"
#include "score_eval.hpp"

namespace krelm {

/// Step of the value differences: wide enough that the inner fits' tolerance does not
/// dominate the second differences.
constexpr double value_difference_step = 1e-2;

/// (V, g, H) at `point` from 1 + 2q + q(q − 1)/2 values: g_i and H_ii by central and second
/// differences, H_ij from the corner V(point + h·e_i + h·e_j). Errors: the first failing
/// value's.
[[nodiscard]] Expected<ScoreEval> value_differenced_score(const ValueFunction& value,
                                                          const Vector& point, double step);

/// The outer search continued from `stalled`, a search that ended without converging, on
/// the value-differenced score; its iterations add to the stalled ones. A converged search
/// is returned unchanged. Errors: the first evaluation's or an interruption.
[[nodiscard]] Expected<OuterResult> resume_on_values(const ValueFunction& value,
                                                     OuterResult stalled,
                                                     const IterationHook& between_iterations);

}  // namespace krelm
