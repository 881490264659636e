// The Newton iteration on log smoothing parameters (and transformed shape parameters)
// shared by every fit driver: repaired Hessian, capped step, backtracking.
#pragma once

#include <cstddef>
#include <functional>

#include "../error.hpp"
#include "../matrix.hpp"
#include "../score/score_eval.hpp"
#include "../stop_request.hpp"

namespace krelm {

using ScoreFunction = std::function<Expected<ScoreEval>(const Vector&)>;
/// V alone at a point, from the same inner fit that the score function's value comes from.
using ValueFunction = std::function<Expected<double>(const Vector&)>;

struct OuterResult {
  Vector rho;
  double value = 0.0;
  double grad_norm = 0.0;
  std::size_t iters = 0;
  bool converged = false;
};

/// Accepted steps before the search stops with converged = false.
constexpr std::size_t max_outer_iterations = 50;
/// Largest component of a Newton step.
constexpr double max_step_component = 5.0;
/// Curvature floor of the repaired Hessian.
constexpr double curvature_floor = 1e-8;

/// Choices of the search that only some drivers make; the defaults are every other driver's.
struct OuterRules {
  /// Hold still each ρ_j whose gradient and curvature both lie below 0.001·(|V| + 1): a term
  /// shrunk to its null space (or, under a fixed ridge, freed to it) has a score that no
  /// longer changes with its ρ. Its Newton component is a ratio of two rounding-level
  /// numbers, which the step cap would turn into a step of 5 that swamps the others, and
  /// its gradient is left out of the convergence tests.
  bool hold_flat_components = false;
};

/// Minimises the score from ρ₀. Reaching 50 accepted steps returns the last point with
/// converged = false, like a stalled line search. `stop` is asked before every iteration and
/// every trial. When `trial_value` is given (it must equal the score's value exactly), a trial
/// point of the line search is judged on it, and the score with its derivatives is evaluated
/// only where the step would be accepted: the same steps at the cost of one value per rejected
/// trial. Errors: the first evaluation's error; Interrupted when `stop` asked to stop or an
/// evaluation reported it. `rules` as described there.
[[nodiscard]] Expected<OuterResult> outer_newton(const ScoreFunction& score, const Vector& rho0,
                                                 const IterationHook& stop = {},
                                                 const ValueFunction& trial_value = {},
                                                 const OuterRules& rules = {});

/// Symmetric positive-definite repair: eigenvalues floored at 1e-8.
[[nodiscard]] RowMatrix repair_hessian(const RowMatrix& hessian);

}  // namespace krelm
