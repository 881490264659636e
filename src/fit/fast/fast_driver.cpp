// The fast method's iteration, its guard against oscillation, and the fit record.
#include "fast_driver.hpp"

#include <cmath>
#include <utility>

#include "../../cholesky_inverse.hpp"
#include "../../inner/penalised_solve.hpp"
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
    default: {
      const double residual_df = n - edf;
      return residual_df > 0.0 ? at.stats.pearson / residual_df : std::nan("");
    }
  }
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
  const RowMatrix inverse = inverse_from_cholesky(*factor);
  FittedGam result;
  result.edf_total = trace_of_product(inverse, at.stats.xtwx);
  result.edf_per_term = edf_per_penalty(problem.penalties, at.rho, inverse);
  result.scale = scale_of(family, problem, at, outcome.rss, result.edf_total);
  result.vcov = posterior_covariance(inverse, result.scale);
  result.beta = std::move(at.beta);
  record_search(result, at.rho, outcome.passes, outcome.reml_value,
                static_cast<std::size_t>(at.stats.n));
  result.converged = outcome.converged && record_is_finite(result);
  result.predictor = std::move(predictor);
  result.link_kind = link_kind_of(family);
  result.shape_params = Vector(0);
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
  Vector previous_rho_step;
  std::size_t oscillations = 0;
  bool rho_frozen = false;
  bool search_converged = true;  // the last REML search met its own convergence test
  for (std::size_t iteration = 0; iteration < settings.max_iterations; ++iteration) {
    if (between_iterations) {
      between_iterations();
    }
    Vector rho = current.rho;
    if (!rho_frozen) {
      auto search = choose_working_rho(problem.model(current.stats), current.rho);
      if (!search) {
        return std::unexpected(std::move(search.error()));
      }
      outcome.reml_value = search->value;
      search_converged = search->converged;
      const Vector rho_step = search->rho - current.rho;
      oscillations = rho_steps_oscillate(previous_rho_step, rho_step) ? oscillations + 1 : 0;
      previous_rho_step = rho_step;
      rho = std::move(search->rho);
      // Caught in a cycle (or too long without settling): fix ρ between the two points of
      // the cycle and let the deviance-decreasing iteration at fixed ρ finish the fit.
      if (oscillations >= 2 || iteration + 1 >= settings.freeze_after) {
        rho = 0.5 * (rho + current.rho);
        rho_frozen = true;
      }
    }
    auto solution = solve_working_model(problem.model(current.stats), rho);
    if (!solution) {
      return std::unexpected(std::move(solution.error()));
    }
    Vector trial_beta = std::move(solution->beta);
    auto trial = counted_pass(pass, as_span(trial_beta), outcome);
    if (!trial) {
      return std::unexpected(std::move(trial.error()));
    }
    const double penalised_current =
        current.stats.deviance + penalty_quadratic(problem.penalties, rho, current.beta);
    double penalised_trial =
        trial->deviance + penalty_quadratic(problem.penalties, rho, trial_beta);
    const bool first_iteration = iteration == 0;
    std::size_t halvings = 0;
    while (step_needs_halving(*trial, penalised_trial, penalised_current, first_iteration) &&
           halvings < settings.max_halvings) {
      trial_beta = 0.5 * (current.beta + trial_beta);
      trial = counted_pass(pass, as_span(trial_beta), outcome);
      if (!trial) {
        return std::unexpected(std::move(trial.error()));
      }
      penalised_trial = trial->deviance + penalty_quadratic(problem.penalties, rho, trial_beta);
      ++halvings;
    }
    if (step_needs_halving(*trial, penalised_trial, penalised_current, first_iteration)) {
      break;  // no acceptable step: keep the last accepted iterate, unconverged
    }
    const double change =
        std::abs(penalised_trial - penalised_current) / (std::abs(penalised_trial) + 0.1);
    current = Iterate{std::move(trial_beta), std::move(*trial), std::move(rho)};
    if (!first_iteration && change < settings.tolerance) {
      outcome.converged = search_converged;
      break;
    }
  }
  return finish(family, problem, std::move(current), outcome, std::move(design.predictor));
}

Expected<FittedGam> fit_fast_in_memory(FamilyKind family, Design design, std::size_t x_rows,
                                       Vector y, std::optional<Vector> prior_weights,
                                       const IterationHook& between_iterations) {
  if (auto checked = check_glm_data(family, x_rows, y, prior_weights); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const RowMatrix x = std::move(design.model_matrix);
  const std::span<const double> weights =
      prior_weights ? as_span(*prior_weights) : std::span<const double>{};
  const PassFunction pass = [&](std::span<const double> beta) {
    return working_statistics(family, x, y, weights, {}, beta);
  };
  FastDesign fast{std::move(design.predictor), std::move(design.penalties), design.null_space_dim};
  return fit_fast(family, std::move(fast), pass, {}, between_iterations);
}

}  // namespace krelm
