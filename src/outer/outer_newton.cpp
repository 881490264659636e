// Outer Newton iteration. Failed trial evaluations only shorten the step.
#include "outer_newton.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "../linalg.hpp"
#include "../symmetrise.hpp"

namespace krelm {

namespace {

// Scaled by |value| + 1: a score of 200 stops once the largest moving gradient component is below
// about 1.0e-4.
constexpr double gradient_tolerance = 5e-7;
constexpr double relative_change_tolerance = 1e-7;
constexpr double stalled_gradient_tolerance = 0.001;
// A trial must fall below value − 1e-10·|value|. For a score of 200 that is 200 − 2e-8.
constexpr double sufficient_decrease = 1e-10;
// The fraction halves from 1 and the search stops once it drops below 0.001. At most ten fractions
// are tried, 1 down to 1/512.
constexpr double smallest_step_fraction = 0.001;
constexpr int max_line_search_trials = 20;

// max_i |g_i|, propagating NaN.
double infinity_norm(const Vector& gradient) {
  double largest = 0.0;
  for (const double entry : gradient) {
    if (std::isnan(entry)) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    largest = std::max(largest, std::abs(entry));
  }
  return largest;
}

// Tells the hook's listener where the search stands. Called only when it listens: the
// record copies ρ and recomputes the gradient's norm, work a silent fit does not do.
void report_outer(const IterationHook& stop, std::size_t iteration, const ScoreEval& at,
                  double previous_value, double step, std::size_t trials, const Vector& rho) {
  if (!stop.reports()) {
    return;
  }
  stop.report(OuterProgress{.source = ProgressSource::OuterNewton,
                            .iteration = iteration,
                            .score = at.value,
                            .change = at.value - previous_value,
                            .grad_norm = infinity_norm(at.gradient),
                            .step = step,
                            .trials = trials,
                            .rho = rho});
}

// The Hessian is first repaired to have no eigenvalue below curvature_floor. If the LU solve
// fails, the direction falls back to −g. A direction is scaled down as a whole so that its largest
// component equals max_step_component, unless it holds a NaN.
Vector newton_direction(const RowMatrix& hessian, const Vector& gradient) {
  const RowMatrix repaired = repair_hessian(hessian);
  auto step = lu_solve(repaired, -gradient);
  Vector direction = step ? *std::move(step) : Vector(-gradient);
  double largest = 0.0;
  bool has_nan = false;
  for (const double entry : direction) {
    has_nan = has_nan || std::isnan(entry);
    largest = std::max(largest, std::abs(entry));
  }
  if (!has_nan && largest > max_step_component) {
    direction *= max_step_component / largest;
  }
  return direction;
}

/// Which ρ_j the score no longer moves with (see OuterRules); none unless the rules ask.
std::vector<bool> flat_components(const ScoreEval& at, const OuterRules& rules) {
  std::vector<bool> flat(static_cast<std::size_t>(at.gradient.size()), false);
  if (!rules.hold_flat_components) {
    return flat;
  }
  // Both the gradient entry and the diagonal curvature must be small. For a score of 99 the bound
  // is 0.1.
  const double bound = stalled_gradient_tolerance * (std::abs(at.value) + 1.0);
  for (Eigen::Index j = 0; j < at.gradient.size(); ++j) {
    flat[static_cast<std::size_t>(j)] =
        std::abs(at.gradient(j)) < bound && std::abs(at.hessian(j, j)) < bound;
  }
  return flat;
}

/// The Newton direction over the components that are not flat; flat ones stay where they are.
Vector direction_held(const ScoreEval& at, const std::vector<bool>& flat) {
  std::vector<Eigen::Index> moving;
  for (std::size_t j = 0; j < flat.size(); ++j) {
    if (!flat[j]) {
      moving.push_back(static_cast<Eigen::Index>(j));
    }
  }
  // With nothing flat the full system is solved. With everything flat the direction is zero, so
  // the trial point repeats ρ.
  if (moving.size() == flat.size()) {
    return newton_direction(at.hessian, at.gradient);
  }
  Vector direction = Vector::Zero(at.gradient.size());
  if (moving.empty()) {
    return direction;
  }
  const auto count = static_cast<Eigen::Index>(moving.size());
  RowMatrix hessian(count, count);
  Vector gradient(count);
  for (Eigen::Index a = 0; a < count; ++a) {
    gradient(a) = at.gradient(moving[static_cast<std::size_t>(a)]);
    for (Eigen::Index b = 0; b < count; ++b) {
      hessian(a, b) =
          at.hessian(moving[static_cast<std::size_t>(a)], moving[static_cast<std::size_t>(b)]);
    }
  }
  // The Newton system is reduced to the moving rows and columns. Flat entries stay zero, so those
  // ρ_j keep their values.
  const Vector reduced = newton_direction(hessian, gradient);
  for (Eigen::Index a = 0; a < count; ++a) {
    direction(moving[static_cast<std::size_t>(a)]) = reduced(a);
  }
  return direction;
}

/// max_j |g_j| over the components that are not flat.
double moving_gradient_norm(const Vector& gradient, const std::vector<bool>& flat) {
  Vector moving = gradient;
  for (std::size_t j = 0; j < flat.size(); ++j) {
    if (flat[j]) {
      moving(static_cast<Eigen::Index>(j)) = 0.0;
    }
  }
  return infinity_norm(moving);
}

/// The evaluation at a trial point if it lowers the value below `threshold`; nothing when it
/// does not or its evaluation failed (which only shortens the step); the error when the
/// evaluation was interrupted.
Expected<std::optional<ScoreEval>> accepted_trial(const ScoreFunction& score,
                                                  const ValueFunction& trial_value,
                                                  const Vector& trial_rho, double threshold) {
  // A NaN or infinite value never counts as lowering.
  const auto lowers = [threshold](double value) {
    return std::isfinite(value) && value < threshold;
  };
  // A given trial_value screens the point before the full score runs. A failure or no decrease
  // rejects the point without the costlier evaluation, and only an interruption becomes an error.
  if (trial_value) {
    auto value = trial_value(trial_rho);
    if (!value && is_interrupted(value.error())) {
      return std::unexpected(std::move(value.error()));
    }
    if (!value || !lowers(*value)) {
      return std::nullopt;
    }
  }
  auto evaluated = score(trial_rho);
  if (!evaluated && is_interrupted(evaluated.error())) {
    return std::unexpected(std::move(evaluated.error()));
  }
  if (evaluated && lowers(evaluated->value)) {
    return *std::move(evaluated);
  }
  return std::nullopt;
}

}  // namespace

// The 1×1 case clamps its entry below at curvature_floor but keeps a NaN. Larger matrices are
// symmetrised, and their eigenvalues are floored and reassembled as Σ max(λ, floor)·v·vᵀ. If the
// eigen-decomposition fails, only the diagonal is floored, and the !(≥) test also replaces a NaN
// diagonal.
RowMatrix repair_hessian(const RowMatrix& hessian) {
  const auto m = hessian.rows();
  if (m == 0) {
    return hessian;
  }
  if (m == 1) {
    RowMatrix repaired = hessian;
    if (!std::isnan(repaired(0, 0))) {
      repaired(0, 0) = std::max(repaired(0, 0), curvature_floor);
    }
    return repaired;
  }
  RowMatrix symmetric = hessian;
  symmetrise_in_place(symmetric);
  auto eigen = symmetric_eigen(symmetric);
  if (!eigen) {
    for (Eigen::Index i = 0; i < m; ++i) {
      if (!(symmetric(i, i) >= curvature_floor)) {
        symmetric(i, i) = curvature_floor;
      }
    }
    return symmetric;
  }
  RowMatrix repaired = RowMatrix::Zero(m, m);
  for (Eigen::Index l = 0; l < m; ++l) {
    const double value = eigen->values(l);
    const double floored = value > curvature_floor ? value : curvature_floor;  // NaN → floor
    repaired.noalias() += floored * eigen->vectors.col(l) * eigen->vectors.col(l).transpose();
  }
  return repaired;
}

Expected<OuterResult> outer_newton(const ScoreFunction& score, const Vector& rho0,
                                   const IterationHook& stop, const ValueFunction& trial_value,
                                   const OuterRules& rules) {
  // Any failure here, interruption or not, ends the search, since there is no point to fall back
  // to.
  auto first = score(rho0);
  if (!first) {
    return std::unexpected(std::move(first.error()));
  }
  Vector rho = rho0;
  ScoreEval current = *std::move(first);
  // Infinity keeps the relative-change test from firing before a step has been taken.
  double previous_value = std::numeric_limits<double>::infinity();
  std::size_t iters = 0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  report_outer(stop, 0, current, nan, nan, 0, rho);
  while (true) {
    const std::vector<bool> flat = flat_components(current, rules);
    const double grad_norm = moving_gradient_norm(current.gradient, flat);
    const double value = current.value;
    if (grad_norm < gradient_tolerance * (std::abs(value) + 1.0)) {
      return OuterResult{rho, value, grad_norm, iters, true};
    }
    // Checked only from the third iteration on. Example: value 50 after 50.000004 gives 8e-8 <
    // 1e-7, which counts as converged.
    if (iters >= 3 && std::abs(value - previous_value) / std::max(std::abs(value), 1.0) <
                          relative_change_tolerance) {
      return OuterResult{rho, value, grad_norm, iters, true};
    }
    if (stop_requested(&stop)) {
      return std::unexpected(interrupted());
    }
    const Vector direction = direction_held(current, flat);
    ++iters;
    double step_fraction = 1.0;
    std::optional<ScoreEval> accepted;
    Vector trial_rho;
    std::size_t trials = 0;
    for (int trial = 0; trial < max_line_search_trials; ++trial) {
      ++trials;
      trial_rho = rho + step_fraction * direction;
      if (stop_requested(&stop)) {
        return std::unexpected(interrupted());
      }
      // Any trial that fails or does not decrease enough halves the step and never ends the
      // search.
      auto judged = accepted_trial(score, trial_value, trial_rho,
                                   value - sufficient_decrease * std::abs(value));
      if (!judged) {
        return std::unexpected(std::move(judged.error()));
      }
      if (*judged) {
        accepted = *std::move(*judged);
        break;
      }
      step_fraction /= 2.0;
      if (step_fraction < smallest_step_fraction) {
        break;
      }
    }
    // When no fraction is accepted, the current ρ is returned. It counts as converged if the
    // gradient is below the looser 0.001·(|value| + 1).
    if (!accepted) {
      const bool converged = grad_norm < stalled_gradient_tolerance * (std::abs(value) + 1.0);
      return OuterResult{rho, value, grad_norm, iters, converged};
    }
    previous_value = value;
    rho = std::move(trial_rho);
    current = *std::move(accepted);
    // The reported step is the largest absolute component of the move actually taken.
    report_outer(stop, iters, current, value, step_fraction * direction.cwiseAbs().maxCoeff(),
                 trials, rho);
    if (iters == max_outer_iterations) {
      // Convergence is not tested at this point first: the cap ends the search.
      return OuterResult{rho, current.value, infinity_norm(current.gradient), iters, false};
    }
  }
}

}  // namespace krelm
