// The fast method's iteration, its guard against oscillation, and the fit record.
#include "fast_driver.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "../../cholesky_inverse.hpp"
#include "../../inner/penalised_solve.hpp"
#include "../../internal_fault.hpp"
#include "../../products.hpp"
#include "../fit_record.hpp"
#include "../glm_driver.hpp"
#include "../post_fit.hpp"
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

  [[nodiscard]] WorkingModel model(const WorkingStatistics& stats) const {
    const bool fixed_scale = family == FamilyKind::Poisson || family == FamilyKind::Bernoulli;
    return {stats, penalties, penalty_logdet, null_space_dim, !fixed_scale};
  }
};

// The state of one accepted iterate: β, the statistics of the pass at β, and ρ.
struct Iterate {
  Vector beta;
  WorkingStatistics stats;
  Vector rho;
};

double penalty_quadratic(const std::vector<RowMatrix>& penalties, const Vector& rho,
                         const Vector& beta) {
  const Vector penalised_beta = penalty_sum(penalties, rho) * beta;
  return beta.dot(penalised_beta);
}

bool step_needs_halving(const WorkingStatistics& trial, double penalised_trial,
                        double penalised_current, bool first_iteration) {
  if (!trial.terms_finite || !std::isfinite(penalised_trial)) {
    return true;
  }
  // As in PIRLS: the first step from the starting values may raise the penalised deviance.
  const double slack = (std::abs(penalised_current) + 0.1) * halving_slack;
  return !first_iteration && penalised_trial - penalised_current > slack;
}

double scale_of(FamilyKind family, const Problem& problem, const Iterate& at, double rss,
                double edf) {
  const auto n = static_cast<double>(at.stats.n);
  switch (family) {
    case FamilyKind::Gaussian:
      return gaussian_scale(rss, problem.penalties, at.rho, at.beta, n,
                            static_cast<double>(problem.null_space_dim));
    case FamilyKind::Poisson:
    case FamilyKind::Bernoulli:
      return 1.0;
    case FamilyKind::QuasiPoisson:
    case FamilyKind::QuasiBinomial:
    case FamilyKind::Gamma:
    case FamilyKind::InverseGaussian: {
      const double residual_df = n - edf;
      return residual_df > 0.0 ? at.stats.pearson / residual_df : std::nan("");
    }
    case FamilyKind::NegBin:
    case FamilyKind::TDist:
    case FamilyKind::Tweedie:
    case FamilyKind::Ocat:
    case FamilyKind::Elf:
      break;  // the request refuses the fast method for these before any pass
  }
  internal_fault("fast method: no scale for family " + std::string(display_name(family)));
}

struct SearchOutcome {
  std::size_t passes = 0;
  double reml_value = 0.0;
  double rss = 0.0;  // Gaussian only: the RSS at β̂
  bool converged = false;
};

Expected<FittedGam> finish(FamilyKind family, const Problem& problem, Iterate at,
                           const SearchOutcome& outcome, Predictor predictor) {
  const RowMatrix penalised = at.stats.xtwx + penalty_sum(problem.penalties, at.rho);
  auto factor = ridged_cholesky(penalised, solve_ridge_factor);
  if (!factor) {
    return std::unexpected(std::move(factor.error()));
  }
  FinalInference inference{inverse_from_cholesky(*factor), 0.0, {}};
  inference.edf_total = trace_of_product(inference.inverse, at.stats.xtwx);
  inference.edf_per_term = edf_per_penalty(problem.penalties, at.rho, inference.inverse);
  const double scale = scale_of(family, problem, at, outcome.rss, inference.edf_total);
  // The record reads only β from the final fit: the passes hold no n-sized fit vectors.
  InnerFit final_fit;
  final_fit.beta = std::move(at.beta);
  const OuterResult search{at.rho, outcome.reml_value, 0.0, outcome.passes, outcome.converged};
  FittedGam result = build_fit_record(
      std::move(inference), scale, std::move(final_fit),
      RecordSearch{search, at.rho, Vector(0), static_cast<std::size_t>(at.stats.n), true},
      std::move(predictor), link_kind_of(family));
  result.method = FitMethod::Fast;
  return result;
}

Expected<WorkingStatistics> counted_pass(const PassFunction& pass, std::span<const double> beta,
                                         SearchOutcome& outcome) {
  ++outcome.passes;
  return pass(beta);
}

// Gaussian: W and z do not depend on β, so one pass and one REML search are the fit.
Expected<FittedGam> fit_gaussian(const Problem& problem, WorkingStatistics stats,
                                 SearchOutcome outcome, Predictor predictor) {
  const Vector rho0 = Vector::Zero(static_cast<Eigen::Index>(problem.penalties.size()));
  const WorkingModel model = problem.model(stats);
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
  Iterate at{std::move(solution->beta), std::move(stats), std::move(search->rho)};
  return finish(FamilyKind::Gaussian, problem, std::move(at), outcome, std::move(predictor));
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
  auto search = choose_working_rho(problem.model(current.stats), current.rho);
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
  double change = 0.0;  // relative change of the penalised deviance at the step's ρ
  bool acceptable = false;
};

// β̂ of the working model at ρ, halved towards the current β (one pass per halving) until
// the penalised deviance does not rise, as PIRLS does.
Expected<Step> damped_step(const Problem& problem, const PassFunction& pass, const Iterate& current,
                           Vector rho, bool first_iteration, const FastSettings& settings,
                           SearchOutcome& outcome) {
  auto solution = solve_working_model(problem.model(current.stats), rho);
  if (!solution) {
    return std::unexpected(std::move(solution.error()));
  }
  const double penalised_current =
      current.stats.deviance + penalty_quadratic(problem.penalties, rho, current.beta);
  Vector beta = std::move(solution->beta);
  for (std::size_t halvings = 0;; ++halvings) {
    auto trial = counted_pass(pass, as_span(beta), outcome);
    if (!trial) {
      return std::unexpected(std::move(trial.error()));
    }
    const double penalised = trial->deviance + penalty_quadratic(problem.penalties, rho, beta);
    const bool halve = step_needs_halving(*trial, penalised, penalised_current, first_iteration);
    if (!halve || halvings == settings.max_halvings) {
      const double change = std::abs(penalised - penalised_current) / (std::abs(penalised) + 0.1);
      return Step{Iterate{std::move(beta), std::move(*trial), std::move(rho)}, change, !halve};
    }
    beta = 0.5 * (current.beta + beta);
  }
}

}  // namespace

bool rho_steps_oscillate(const Vector& previous_step, const Vector& step) {
  if (previous_step.size() != step.size() || step.size() == 0) {
    return false;
  }
  return previous_step.dot(step) < 0.0 && step.norm() > 0.5 * previous_step.norm();
}

Expected<FittedGam> fit_fast(FamilyKind family, FastDesign design, const PassFunction& pass,
                             const FastSettings& settings,
                             const IterationHook& between_iterations) {
  Problem problem{family, {}, PenaltyLogDet::create(design.penalties), design.null_space_dim};
  for (PenaltyBlock& block : design.penalties) {
    problem.penalties.push_back(std::move(block.matrix));
  }
  SearchOutcome outcome;
  auto start = counted_pass(pass, {}, outcome);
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
  Iterate current{Vector::Zero(p), std::move(*start), Vector::Zero(m)};
  RhoGuard guard;
  for (std::size_t iteration = 0; iteration < settings.max_iterations; ++iteration) {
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
    current = std::move(step->next);
    if (iteration > 0 && step->change < settings.tolerance) {
      outcome.converged = guard.search_converged;
      break;
    }
  }
  return finish(family, problem, std::move(current), outcome, std::move(design.predictor));
}

Expected<FittedGam> fit_fast_in_memory(FamilyKind family, Design design, std::size_t x_rows,
                                       Vector y, std::optional<Vector> prior_weights,
                                       const IterationHook& between_iterations,
                                       std::optional<Vector> offset) {
  if (auto checked = check_glm_data(family, x_rows, y, prior_weights); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const RowMatrix x = std::move(design.model_matrix);
  const std::span<const double> weights =
      prior_weights ? as_span(*prior_weights) : std::span<const double>{};
  const PassFunction pass = [&](std::span<const double> beta) {
    return working_statistics(family, x, y, weights,
                              offset ? as_span(*offset) : std::span<const double>{}, beta);
  };
  FastDesign fast{std::move(design.predictor), std::move(design.penalties), design.null_space_dim};
  return fit_fast(family, std::move(fast), pass, {}, between_iterations);
}

}  // namespace krelm
