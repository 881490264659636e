// The fast method's iteration, its guard against oscillation, and the fit record.
#include "fast_driver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "../../cholesky_inverse.hpp"
#include "../../inner/penalised_solve.hpp"
#include "../../internal_fault.hpp"
#include "../../products.hpp"
#include "../../score/shape_families.hpp"
#include "../fit_record.hpp"
#include "../glm_driver.hpp"
#include "../post_fit.hpp"
#include "shape_update.hpp"
#include "working_reml.hpp"

namespace krelm {

namespace {

// √ε·10, the slack of the step-halving test that PIRLS uses too.
constexpr double halving_slack = 10.0 * 1.4901161193847656e-8;

struct Problem {
  FamilyKind family;
  std::vector<RowMatrix> penalties;
  PenaltyLogDet penalty_logdet;
  std::size_t null_space_dim = 0;

  // φ is profiled for the families whose scale is estimated from residuals; a shape family
  // scores at its own φ_V (Tweedie φ), the others at 1.
  [[nodiscard]] WorkingModel model(const WorkingStatistics& stats, const Vector& shapes) const {
    const ScaleRule rule = traits_of(family).scale;
    const bool profiled = rule == ScaleRule::PenalisedResidual || rule == ScaleRule::Pearson;
    const double known_scale = shapes.size() == 0 ? 1.0 : shape_score_scale(family, shapes);
    return {stats, penalties, penalty_logdet, null_space_dim, profiled, known_scale};
  }
};

// The state of one accepted iterate: β, the statistics of the pass at β, ρ, and the shape
// components that the next pass uses (the pass at β used the previous ones).
struct Iterate {
  Vector beta;
  WorkingStatistics stats;
  Vector rho;
  Vector shapes;
  Vector stats_shapes;  // the shapes the pass behind `stats` used
};

double penalty_quadratic(const std::vector<RowMatrix>& penalties, const Vector& rho,
                         const Vector& beta) {
  const Vector penalised_beta = penalty_sum(penalties, rho) * beta;
  return beta.dot(penalised_beta);
}

// What step halving keeps from rising: the penalised deviance D + βᵀS_λβ, and for a shape
// family −2·(penalised log-likelihood), −2ℓ(s) + βᵀS_λβ/φ_V(s), which compares iterates
// whose shapes differ.
double penalised_objective(const Problem& problem, const WorkingStatistics& stats,
                           const Vector& shapes, const Vector& rho, const Vector& beta) {
  const double quadratic = penalty_quadratic(problem.penalties, rho, beta);
  if (shapes.size() == 0) {
    return stats.deviance + quadratic;
  }
  const double centre = stats.shape_loglik((stats.shape_loglik.size() - 1) / 2);
  return -2.0 * centre + quadratic / shape_score_scale(problem.family, shapes);
}

bool step_needs_halving(const WorkingStatistics& trial, double penalised_trial,
                        double penalised_current, bool rise_allowed) {
  if (!trial.terms_finite || !std::isfinite(penalised_trial)) {
    return true;
  }
  const double slack = (std::abs(penalised_current) + 0.1) * halving_slack;
  return !rise_allowed && penalised_trial - penalised_current > slack;
}

// Under the Gaussian family W and z do not depend on η: β̂ is the exact solution at ρ, not a
// linearised step. The scaled t scores its way to the mode of the t likelihood (its z
// depends on the residuals), so its steps are halved on the t objective like any other.
bool working_model_is_exact(FamilyKind family) { return family == FamilyKind::Gaussian; }

double scale_of(const Problem& problem, const Iterate& at, double rss, double edf) {
  const auto n = static_cast<double>(at.stats.n);
  switch (traits_of(problem.family).scale) {
    case ScaleRule::PenalisedResidual:
      return gaussian_scale(rss, problem.penalties, at.rho, at.beta, n,
                            static_cast<double>(problem.null_space_dim));
    case ScaleRule::Unit:
      return 1.0;
    case ScaleRule::Pearson: {
      const double residual_df = n - edf;
      return residual_df > 0.0 ? at.stats.pearson / residual_df : std::nan("");
    }
    case ScaleRule::ShapeParameter:
      return shape_reported_scale(problem.family, at.shapes);
    case ScaleRule::DriverOwn:
      break;  // the request refuses the fast method for these before any pass
  }
  internal_fault("fast method: no scale for family " + std::string(display_name(problem.family)));
}

struct SearchOutcome {
  std::size_t passes = 0;
  double reml_value = 0.0;
  double rss = 0.0;  // Gaussian only: the RSS at β̂
  bool converged = false;
};

Expected<FittedGam> finish(const Problem& problem, Iterate at, const SearchOutcome& outcome,
                           Predictor predictor) {
  const RowMatrix penalised = at.stats.xtwx + penalty_sum(problem.penalties, at.rho);
  auto factor = ridged_cholesky(penalised, solve_ridge_factor);
  if (!factor) {
    return std::unexpected(std::move(factor.error()));
  }
  FinalInference inference{inverse_from_cholesky(*factor), 0.0, {}};
  inference.edf_total = trace_of_product(inference.inverse, at.stats.xtwx);
  inference.edf_per_term = edf_per_penalty(problem.penalties, at.rho, inference.inverse);
  const double scale = scale_of(problem, at, outcome.rss, inference.edf_total);
  // NegBin and the scaled t report θ or σ² as their scale, but their A is the information
  // itself: only a dispersion multiplies A⁻¹.
  const bool shape_family = traits_of(problem.family).scale == ScaleRule::ShapeParameter;
  const double covariance_scale =
      shape_family ? shape_covariance_scale(problem.family, at.shapes) : scale;
  // The record reads only β from the final fit: the passes hold no n-sized fit vectors.
  InnerFit final_fit;
  final_fit.beta = std::move(at.beta);
  const OuterResult search{at.rho, outcome.reml_value, 0.0, outcome.passes, outcome.converged};
  FittedGam result = build_fit_record(
      std::move(inference), covariance_scale, std::move(final_fit),
      RecordSearch{search, at.rho, at.shapes, static_cast<std::size_t>(at.stats.n), true},
      std::move(predictor), link_kind_of(problem.family));
  result.scale = scale;
  result.method = FitMethod::Fast;
  return result;
}

Expected<WorkingStatistics> counted_pass(const PassFunction& pass, const PassPoint& at,
                                         SearchOutcome& outcome) {
  ++outcome.passes;
  return pass(at);
}

// Gaussian: W and z do not depend on β, so one pass and one REML search are the fit.
Expected<FittedGam> fit_gaussian(const Problem& problem, WorkingStatistics stats,
                                 SearchOutcome outcome, Predictor predictor) {
  const Vector rho0 = Vector::Zero(static_cast<Eigen::Index>(problem.penalties.size()));
  const WorkingModel model = problem.model(stats, Vector(0));
  auto search = choose_working_rho(model, rho0);
  if (!search) {
    return std::unexpected(std::move(search.error()));
  }
  auto solution = solve_working_model(model, search->rho);
  if (!solution) {
    return std::unexpected(std::move(solution.error()));
  }
  outcome.reml_value = search->value;
  outcome.rss = solution->rss;
  outcome.converged = search->converged;
  Iterate at{std::move(solution->beta), std::move(stats), std::move(search->rho), Vector(0),
             Vector(0)};
  return finish(problem, std::move(at), outcome, std::move(predictor));
}

// What the ρ iteration remembers between iterations to notice a cycle.
struct RhoGuard {
  Vector previous_step;
  std::size_t oscillations = 0;
  bool frozen = false;
  bool search_converged = true;  // the last REML search met its own convergence test
};

// ρ for this iteration: the working REML optimum, unless the iteration has been caught in
// a cycle (or has run long without settling). Then ρ is fixed between the two points of the
// cycle, and the deviance-decreasing iteration at fixed ρ finishes the fit.
Expected<Vector> next_rho(const Problem& problem, const Iterate& current, std::size_t iteration,
                          const FastSettings& settings, RhoGuard& guard, SearchOutcome& outcome) {
  if (guard.frozen) {
    return current.rho;
  }
  auto search = choose_working_rho(problem.model(current.stats, current.shapes), current.rho);
  if (!search) {
    return std::unexpected(std::move(search.error()));
  }
  outcome.reml_value = search->value;
  guard.search_converged = search->converged;
  const Vector step = search->rho - current.rho;
  guard.oscillations = rho_steps_oscillate(guard.previous_step, step) ? guard.oscillations + 1 : 0;
  guard.previous_step = step;
  if (guard.oscillations >= 2 || iteration + 1 >= settings.freeze_after) {
    guard.frozen = true;
    return Vector(0.5 * (search->rho + current.rho));
  }
  return std::move(search->rho);
}

struct Step {
  Iterate next;
  double change = 0.0;     // relative change of the penalised deviance at the step's ρ
  double penalised = 0.0;  // the penalised deviance the step reached
  bool acceptable = false;
};

// β̂ of the working model at ρ, halved towards the current β (one pass per halving) until
// the penalised objective does not rise, as PIRLS does.
Expected<Step> damped_step(const Problem& problem, const PassFunction& pass, const Iterate& current,
                           Vector rho, bool first_iteration, const FastSettings& settings,
                           SearchOutcome& outcome) {
  auto solution = solve_working_model(problem.model(current.stats, current.shapes), rho);
  if (!solution) {
    return std::unexpected(std::move(solution.error()));
  }
  // The current objective is the one its pass measured, at the shapes before their last
  // update; that update raised the likelihood at the current β, so this bound is safe.
  const Vector& previous_shapes = current.stats_shapes;
  const double penalised_current =
      penalised_objective(problem, current.stats, previous_shapes, rho, current.beta);
  Vector beta = std::move(solution->beta);
  for (std::size_t halvings = 0;; ++halvings) {
    auto trial = counted_pass(pass, {as_span(beta), as_span(current.shapes)}, outcome);
    if (!trial) {
      return std::unexpected(std::move(trial.error()));
    }
    const double penalised = penalised_objective(problem, *trial, current.shapes, rho, beta);
    // As in PIRLS, the first step from the starting values may raise the objective.
    const bool rise_allowed = first_iteration || working_model_is_exact(problem.family);
    const bool halve = step_needs_halving(*trial, penalised, penalised_current, rise_allowed);
    if (!halve || halvings == settings.max_halvings) {
      const double change = std::abs(penalised - penalised_current) / (std::abs(penalised) + 0.1);
      return Step{Iterate{std::move(beta), std::move(*trial), std::move(rho), current.shapes,
                          current.shapes},
                  change, penalised, !halve};
    }
    beta = 0.5 * (current.beta + beta);
  }
}

// What the shape iteration remembers to notice a cycle: the last step taken, and the factor
// by which steps are damped (halved at each reversal that does not shrink the step).
struct ShapeGuard {
  Vector previous_step;
  double damping = 1.0;
};

// Moves the shapes of an accepted iterate by one damped Newton step on the grid sums of its
// pass; returns the largest change of a component. Frozen (with ρ) once the guard froze ρ.
double update_shapes_in_place(const Problem& problem, const FastSettings& settings,
                              const RhoGuard& rho_guard, ShapeGuard& guard, Iterate& at) {
  if (at.shapes.size() == 0 || rho_guard.frozen) {
    return 0.0;
  }
  const ShapeCriterionTerms terms{penalty_quadratic(problem.penalties, at.rho, at.beta),
                                  static_cast<double>(problem.null_space_dim)};
  Vector step = shape_newton_step(problem.family, at.shapes, at.stats.shape_loglik, terms,
                                  settings.max_shape_step);
  if (rho_steps_oscillate(guard.previous_step, step)) {
    guard.damping *= 0.5;
  }
  step *= guard.damping;
  guard.previous_step = step;
  at.shapes += step;
  return step.size() == 0 ? 0.0 : step.cwiseAbs().maxCoeff();
}

// max_i |b_i − a_i|, zero for empty vectors (a model without penalties).
double largest_change(const Vector& a, const Vector& b) {
  return a.size() == 0 ? 0.0 : (b - a).cwiseAbs().maxCoeff();
}

}  // namespace

bool rho_steps_oscillate(const Vector& previous_step, const Vector& step) {
  if (previous_step.size() != step.size() || step.size() == 0) {
    return false;
  }
  return previous_step.dot(step) < 0.0 && step.norm() > 0.5 * previous_step.norm();
}

Expected<FittedGam> fit_fast(FamilyKind family, FastDesign design, const PassFunction& pass,
                             const Vector& start_shapes, const FastSettings& settings,
                             const IterationHook& between_iterations) {
  if (static_cast<std::size_t>(start_shapes.size()) != fast_shape_count(family)) {
    internal_fault("fit_fast: wrong number of starting shape components for " +
                   std::string(display_name(family)));
  }
  Problem problem{family, {}, PenaltyLogDet::create(design.penalties), design.null_space_dim};
  for (PenaltyBlock& block : design.penalties) {
    problem.penalties.push_back(std::move(block.matrix));
  }
  SearchOutcome outcome;
  auto start = counted_pass(pass, {{}, as_span(start_shapes)}, outcome);
  if (!start) {
    return std::unexpected(std::move(start.error()));
  }
  if (!start->terms_finite || !std::isfinite(start->deviance)) {
    return std::unexpected(
        invalid_parameter("fast fit: the starting values give a non-finite deviance; got " +
                          std::to_string(start->deviance)));
  }
  if (family == FamilyKind::Gaussian) {
    return fit_gaussian(problem, std::move(*start), outcome, std::move(design.predictor));
  }
  const auto p = start->xtwz.size();
  const auto m = static_cast<Eigen::Index>(problem.penalties.size());
  Iterate current{Vector::Zero(p), std::move(*start), Vector::Zero(m), start_shapes, start_shapes};
  RhoGuard guard;
  ShapeGuard shape_guard;
  for (std::size_t iteration = 0; iteration < settings.max_iterations; ++iteration) {
    const std::size_t passes_before = outcome.passes;
    if (stop_requested(&between_iterations)) {
      return std::unexpected(interrupted());
    }
    auto rho = next_rho(problem, current, iteration, settings, guard, outcome);
    if (!rho) {
      return std::unexpected(std::move(rho.error()));
    }
    auto step = damped_step(problem, pass, current, *rho, iteration == 0, settings, outcome);
    if (!step) {
      return std::unexpected(std::move(step.error()));
    }
    if (!step->acceptable) {
      break;  // no acceptable step: keep the last accepted iterate, unconverged
    }
    const double rho_step = largest_change(current.rho, step->next.rho);
    current = std::move(step->next);
    // The shapes move after β, from the pass at the new β: the starting η (μ ≈ y) says
    // nothing about overdispersion or tails.
    const double shape_change =
        update_shapes_in_place(problem, settings, guard, shape_guard, current);
    if (between_iterations.reports()) {
      between_iterations.report(OuterProgress{.source = ProgressSource::FastIteration,
                                              .iteration = iteration + 1,
                                              .score = step->penalised,
                                              .change = step->change,
                                              .grad_norm = std::numeric_limits<double>::quiet_NaN(),
                                              .step = std::max(rho_step, shape_change),
                                              .trials = outcome.passes - passes_before,
                                              .rho = current.rho});
    }
    if (iteration > 0 && step->change < settings.tolerance &&
        shape_change < settings.shape_tolerance) {
      outcome.converged = guard.search_converged;
      break;
    }
  }
  return finish(problem, std::move(current), outcome, std::move(design.predictor));
}

Expected<FittedGam> fit_fast_in_memory(FamilyKind family, Design design, const FitData& data,
                                       const IterationHook& between_iterations,
                                       const Vector& start_shapes) {
  const Vector& y = data.y;
  const std::optional<Vector>& prior_weights = data.weights;
  const std::optional<Vector>& offset = data.offset;
  if (auto checked = check_glm_data(family, data.x_rows, y, prior_weights); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const RowMatrix x = std::move(design.model_matrix);
  const std::span<const double> weights =
      prior_weights ? as_span(*prior_weights) : std::span<const double>{};
  const PassFunction pass = [&](const PassPoint& at) {
    return working_statistics(family, x, y, weights,
                              offset ? as_span(*offset) : std::span<const double>{}, at.beta,
                              at.shapes);
  };
  FastDesign fast{std::move(design.predictor), std::move(design.penalties), design.null_space_dim};
  return fit_fast(family, std::move(fast), pass, start_shapes, {}, between_iterations);
}

}  // namespace krelm
