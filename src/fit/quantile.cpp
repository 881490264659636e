// Quantile driver (see the header). The ELF score is the Laplace score of the exponential
// families with φ fixed at 1: σ already plays the part of a scale in the loss.
#include "quantile.hpp"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

#include "../family/guards.hpp"
#include "../format.hpp"
#include "../inner/armijo.hpp"
#include "../inner/offset.hpp"
#include "../linalg.hpp"
#include "../products.hpp"
#include "../score/differenced_score.hpp"
#include "../score/envelope.hpp"
#include "../score/laplace.hpp"
#include "data_checks.hpp"
#include "fit_record.hpp"
#include "post_fit.hpp"
#include "quantile_calibration.hpp"
#include "quantile_units.hpp"

namespace krelm {

namespace {

double sum_of(std::span<const double> values) {
  double total = 0.0;
  for (const double value : values) {
    total += value;
  }
  return total;
}

/// The smallest residual whose cumulative weight (in ascending order of residuals) exceeds
/// `position`; the largest residual with positive weight when none does.
double weighted_order_statistic(const Vector& residuals, std::span<const double> prior_weights,
                                double position) {
  std::vector<Eigen::Index> order(static_cast<std::size_t>(residuals.size()));
  std::iota(order.begin(), order.end(), Eigen::Index{0});
  std::sort(order.begin(), order.end(),
            [&residuals](Eigen::Index a, Eigen::Index b) { return residuals(a) < residuals(b); });
  double cumulative = 0.0;
  double last_weighted = residuals(order.back());
  for (const Eigen::Index i : order) {
    const double weight = prior_weights[static_cast<std::size_t>(i)];
    if (weight <= 0.0) {
      continue;
    }
    cumulative += weight;
    last_weighted = residuals(i);
    if (cumulative > position) {
      return residuals(i);
    }
  }
  return last_weighted;
}

constexpr double ln_four = 1.3862943611198906;
/// σ = 0.05·√(2π·m)/ln 4 · (τ factor): the loss scale grows with the residual spread.
constexpr double elf_sigma_multiplier = 0.05;
/// λ_E = σ/4. The fitted curve solves mean s(r/λ_E) = 1 − τ, the τ-quantile of the data
/// blurred by logistic noise of scale λ_E, so a bandwidth as wide as σ pulls far quantiles
/// outwards: with λ_E = σ, 7.5% of a heteroscedastic sample of 5,000 lay below the τ = 0.1
/// curve (1.4% below τ = 0.05); with σ/4 the shares are within 0.007 of τ from 0.05 to 0.95.
/// A narrower band calibrates further but leaves the Armijo fits, whose Newton model sees
/// only the residuals within the band, stopping short of their minimum.
constexpr double elf_bandwidth_fraction = 0.25;

/// The τ-quantile of the residuals: the k-th smallest, k = (n − 1)·τ rounded half away
/// from zero, held in [0, n − 1] (a NaN position counts as 0), where n counts the total
/// prior weight and the k-th value is the one whose weight block covers position k — so
/// integer weights act as repeated rows. Without weights, n is the number of residuals.
/// Reorders `residuals`.
double residual_quantile(Vector& residuals, double tau, std::span<const double> prior_weights) {
  const auto n = static_cast<std::size_t>(residuals.size());
  if (n == 0) {
    return 0.0;
  }
  const double total = prior_weights.empty() ? static_cast<double>(n) : sum_of(prior_weights);
  const double position = std::round((total - 1.0) * tau);
  if (!prior_weights.empty()) {
    return weighted_order_statistic(residuals, prior_weights, position);
  }
  std::size_t k = 0;
  if (position >= static_cast<double>(n - 1)) {
    k = n - 1;
  } else if (position > 0.0) {
    k = static_cast<std::size_t>(position);
  }
  const auto kth = residuals.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(residuals.begin(), kth, residuals.end());
  return *kth;
}

ElfProblem elf_problem(const ElfScoreContext& context) {
  // Iteration cap 50, tolerance 1e-7 and 20 line-search trials: the ElfProblem defaults.
  return ElfProblem{.penalties = context.data.penalties,
                    .x = context.data.x,
                    .y = context.data.y,
                    .elf = context.elf,
                    .start_beta = &context.warm_start,
                    .stop = context.data.stop,
                    .offset = ScoreContext::span_of(context.data.offset),
                    .prior_weights = ScoreContext::span_of(context.data.prior_weights),
                    .curvature_bandwidth = context.curvature_bandwidth};
}

}  // namespace

Expected<ElfWarmStart> elf_warm_start(const RowMatrix& x, const RowMatrix& penalty, const Vector& y,
                                      double tau, std::span<const double> prior_weights) {
  RowMatrix factor = weighted_gram(x, prior_weights) + penalty;  // A₀ = XᵀWX + S at λ = 1
  if (auto factored = factor_cholesky_in_place(factor); !factored) {
    return std::unexpected(
        singular_system("ELF warm-start Cholesky: " + error_message(factored.error())));
  }
  Vector beta = weighted_cross_product(x, prior_weights, as_span(y));
  cholesky_solve_in_place(factor, beta);  // β_LS = A₀⁻¹XᵀWy
  Vector residuals = y - design_times(x, beta);
  const auto n = static_cast<double>(residuals.size());
  // Σ w_i r_i² / n: the weights have mean one, so this is the weighted mean.
  const double mean_squared =
      (prior_weights.empty()
           ? residuals.squaredNorm()
           : residuals.cwiseAbs2().dot(Eigen::Map<const Vector>(
                 prior_weights.data(), static_cast<Eigen::Index>(prior_weights.size())))) /
      std::max(n, 1.0);
  const double quantile = residual_quantile(residuals, tau, prior_weights);
  // δ = A₀⁻¹XᵀW(q·1): with an intercept column this moves the fit by q.
  const Vector shifted = Vector::Constant(residuals.size(), quantile);
  Vector shift = weighted_cross_product(x, prior_weights, as_span(shifted));
  cholesky_solve_in_place(factor, shift);
  return ElfWarmStart{beta + shift, mean_squared};
}

ElfTuning auto_tune_elf(double mean_squared_residual, double tau, double sigma, double lambda) {
  ElfTuning tuned{sigma, lambda};
  const double spread = floor_at(mean_squared_residual, elf_residual_floor);
  const double base_sigma =
      elf_sigma_multiplier * std::sqrt(2.0 * std::numbers::pi * spread) / ln_four;
  if (!(sigma > 0.0)) {
    // Far quantiles see fewer residuals on their thin side; the first fit's loss is wider
    // there. The calibration replaces this σ after that fit.
    const double tail_factor = std::max(1.0 / (4.0 * tau * (1.0 - tau)), 1.0);
    tuned.sigma = base_sigma * tail_factor;
  }
  if (!(lambda > 0.0)) {
    // The automatic bandwidth does not widen in the tails: a band scaled with the tail factor
    // blurred the data by logistic noise 25 times as wide at τ = 0.01, and no residual of
    // 2,000 lay below that curve (0.0000 for 0.0100 at this bandwidth).
    tuned.lambda = elf_bandwidth_fraction * (sigma > 0.0 ? tuned.sigma : base_sigma);
  }
  return tuned;
}

Expected<ValueAndGradient> elf_laml_score(const ElfScoreContext& context, const Vector& rho) {
  const ScoreContext& data = context.data;
  auto fit = elf_newton_fit(elf_problem(context), rho);
  if (!fit) {
    return std::unexpected(std::move(fit.error()));
  }
  auto laplace = laplace_terms(data, *fit, rho);
  if (!laplace) {
    return std::unexpected(std::move(laplace.error()));
  }
  const LaplaceTerms& terms = *laplace;
  const auto n = static_cast<double>(data.n());
  const ElfConstants& elf = context.elf;
  const double saturated = n * elf_saturated_loglik_per_obs(elf.tau, elf.sigma, elf.lambda);
  // φ = 1: σ already plays the part of a scale in the loss.
  return laplace_score(terms, 1.0, static_cast<double>(data.null_space_dim), saturated);
}

Expected<ScoreEval> elf_score_with_hessian(const ElfScoreContext& context, const Vector& rho) {
  return score_with_central_hessian(
      [&context](const Vector& at) { return elf_laml_score(context, at); }, rho, hessian_step);
}

Expected<void> check_quantile_data(std::size_t x_rows, const VectorRef& y,
                                   const std::optional<Vector>& prior_weights,
                                   std::size_t penalty_count) {
  if (auto counted =
          check_rows_and_weight_length(x_rows, static_cast<std::size_t>(y.size()), prior_weights);
      !counted) {
    return counted;
  }
  if (penalty_count == 0) {
    return std::unexpected(
        invalid_parameter("ELF/quantile needs at least one smooth term; got 0 terms"));
  }
  if (auto finite = check_response_finite(y); !finite) {
    return finite;
  }
  return check_weights_valid(prior_weights);
}

namespace {

/// Prior weights divided by their mean: a quantile loss has no likelihood scale, so only
/// the weights' ratios carry meaning. The data checks have refused negative, non-finite
/// and all-zero weights.
void to_mean_one_in_place(std::optional<Vector>& prior_weights) {
  if (!prior_weights) {
    return;
  }
  const double mean = prior_weights->mean();
  if (!std::isfinite(mean)) {  // weights near the top of the range: their sum overflows
    *prior_weights /= prior_weights->maxCoeff();
  }
  *prior_weights /= prior_weights->mean();
}

/// Observations the fit can learn from: rows with a positive weight.
double informative_rows(const VectorRef& y, const std::optional<Vector>& prior_weights) {
  if (!prior_weights) {
    return static_cast<double>(y.size());
  }
  return static_cast<double>((prior_weights->array() > 0.0).count());
}

/// Refuses a τ so far in the tail that fewer than elf_min_tail_rows observations are
/// expected beyond the quantile: the data cannot locate it, and at τ = 0.001 with 2,000
/// rows the fit settled on a curve 5 spreads below every observation while reporting
/// convergence.
Expected<void> check_tail_is_located(double tau, const VectorRef& y,
                                     const std::optional<Vector>& prior_weights) {
  const double rows = informative_rows(y, prior_weights);
  const double beyond = rows * std::min(tau, 1.0 - tau);
  if (beyond < elf_min_tail_rows) {
    return std::unexpected(invalid_parameter(
        "ELF/quantile tau is too far in the tail for the data: n·min(tau, 1 − tau) must be "
        "at least " +
        format_float(elf_min_tail_rows) + " to locate the quantile; got tau=" + format_float(tau) +
        " with n=" + format_float(rows)));
  }
  return {};
}

bool changes_nothing(const WorkingUnits& units) {
  return units.shift == 0.0 && units.response_scale == 1.0;
}

/// The outer search at the context's σ and λ_E, and the Armijo fit at the ρ it chose.
struct SearchedFit {
  OuterResult outer;
  InnerFit fit;
};

/// Steps of elf_polish_on_values at most.
constexpr int elf_polish_steps = 20;

/// Continues a finished search downhill on the value-differenced score with the Newton step of
/// |H|, the Hessian with its eigenvalues made positive. Two smooths that can stand in for each
/// other leave the score a narrow valley along which H is indefinite: the search's own repair
/// of H stepped out of the valley, every trial failed, and the search stopped with a gradient
/// of 0.34 as converged (a weighted fit and its repeated rows 0.02 apart in ρ). Stops when a
/// step gains less than the search's relative change, or no trial along it gains at all.
Expected<void> polish_on_values(const ValueFunction& value, OuterResult& outer) {
  for (int step = 0; step < elf_polish_steps; ++step) {
    auto at = value_differenced_score(value, outer.rho, value_difference_step);
    if (!at) {
      return std::unexpected(std::move(at.error()));
    }
    const Eigen::SelfAdjointEigenSolver<RowMatrix> eigen(at->hessian);
    const Vector curvature = eigen.eigenvalues().cwiseAbs().cwiseMax(curvature_floor);
    Vector direction =
        -(eigen.eigenvectors() *
          (eigen.eigenvectors().transpose() * at->gradient).cwiseQuotient(curvature));
    const double longest = direction.cwiseAbs().maxCoeff();
    if (longest > max_step_component) {
      direction *= max_step_component / longest;
    }
    double fraction = 1.0;
    bool moved = false;
    for (int trial = 0; trial < 20 && !moved; ++trial, fraction /= 2.0) {
      const Vector trial_rho = outer.rho + fraction * direction;
      auto trial_value = value(trial_rho);
      if (!trial_value) {
        return std::unexpected(std::move(trial_value.error()));
      }
      if (*trial_value < outer.value) {
        const double gain = outer.value - *trial_value;
        outer.rho = trial_rho;
        outer.value = *trial_value;
        outer.grad_norm = at->gradient.cwiseAbs().maxCoeff();
        ++outer.iters;
        moved = true;
        if (gain < 1e-7 * std::max(std::abs(outer.value), 1.0)) {
          return {};
        }
      }
    }
    if (!moved) {
      return {};
    }
  }
  return {};
}

Expected<SearchedFit> search_and_refit(const ElfScoreContext& context, const Vector& rho0,
                                       const IterationHook& between_iterations) {
  auto outer =
      outer_newton([&context](const Vector& rho) { return elf_score_with_hessian(context, rho); },
                   rho0, between_iterations);
  if (!outer) {
    return std::unexpected(std::move(outer.error()));
  }
  // The analytic gradient holds the working weights fixed, and the ELF weights move fast
  // with β: its search can stop with a small gradient well above the minimum (0.06 above it
  // on 300 points at τ = 0.1, against a minimum found at 1e-8 from every other start). Every
  // search therefore ends on score values; one that did reach the minimum stops there at once.
  outer->converged = false;
  const ValueFunction value = [&context](const Vector& rho) -> Expected<double> {
    auto score = elf_laml_score(context, rho);
    if (!score) {
      return std::unexpected(std::move(score.error()));
    }
    return score->value;
  };
  outer = resume_on_values(value, *std::move(outer), between_iterations);
  if (!outer) {
    return std::unexpected(std::move(outer.error()));
  }
  if (outer->converged) {
    if (auto polished = polish_on_values(value, *outer); !polished) {
      return std::unexpected(std::move(polished.error()));
    }
  }
  auto fit = elf_newton_fit(elf_problem(context), outer->rho);
  if (!fit) {
    return std::unexpected(std::move(fit.error()));
  }
  return SearchedFit{*std::move(outer), *std::move(fit)};
}

/// Refits at the σ that matches the working likelihood's curvature to its score variance
/// (quantile_calibration), until σ settles. The rule σ ∝ √m of the first fit was 7 times too
/// small at τ = 0.5 on Gaussian noise: its posterior was 9.7 times too narrow, and the Laplace
/// score, reading the data as that much more informative, left smooths wiggly where the truth
/// was a line. The rounds are a fixed number, not a test of how far σ moved: a threshold
/// would let a weighted fit and its repeated rows, whose σ differ by the search's precision,
/// stop after different rounds. `scale` is the σ the returned fit used. Each round starts its
/// search where the last one ended, with λ divided by the factor σ grew by (the loss is Σ check
/// loss/σ, so that keeps the penalised fit in place). A round whose search stalls where the last
/// one converged ends the calibration at the last: on a Laplace score made rough by the narrow
/// band, a refinement of a few percent in σ is not worth a fit that is no longer at a
/// minimum. A calibration round that fails returns its error, as the first search would.
Expected<SearchedFit> calibrate_sigma(ElfScoreContext& context, SearchedFit searched,
                                      const IterationHook& between_iterations) {
  for (int round = 0; round < elf_calibration_rounds; ++round) {
    const Vector residuals = context.data.y - searched.fit.eta;
    const double previous_sigma = context.elf.sigma;
    const double sigma = calibrated_elf_sigma(
        residuals, context.elf, ScoreContext::span_of(context.data.prior_weights), previous_sigma);
    context.elf.sigma = sigma;
    const double previous_bandwidth = context.curvature_bandwidth;
    context.curvature_bandwidth = elf_density_bandwidth(
        residuals, context.elf, ScoreContext::span_of(context.data.prior_weights));
    const Vector start = searched.outer.rho.array() - std::log(sigma / previous_sigma);
    auto refitted = search_and_refit(context, start, between_iterations);
    if (!refitted) {
      return std::unexpected(std::move(refitted.error()));
    }
    const bool was_converged = searched.outer.converged && searched.fit.converged;
    if (was_converged && !(refitted->outer.converged && refitted->fit.converged)) {
      context.elf.sigma = previous_sigma;
      context.curvature_bandwidth = previous_bandwidth;
      break;
    }
    searched = *std::move(refitted);
  }
  return searched;
}

/// fit_quantile on data already in working units and with mean-one weights.
Expected<FittedGam> fit_quantile_as_given(double tau, double sigma, double lambda, Design design,
                                          FitData data, const IterationHook& between_iterations) {
  const std::size_t x_rows = data.x_rows;
  Vector& y = data.y;
  std::optional<Vector>& prior_weights = data.weights;
  std::optional<Vector>& offset = data.offset;
  // The warm start penalises every term at λ = 1.
  RowMatrix unit_penalty = design.penalties.front().matrix;
  for (std::size_t j = 1; j < design.penalties.size(); ++j) {
    unit_penalty += design.penalties[j].matrix;
  }
  // The warm start is a least-squares fit of β, so it sees y − offset.
  const std::optional<Vector> y_minus_offset =
      response_less_offset(y, ScoreContext::span_of(offset));
  auto warm =
      elf_warm_start(design.model_matrix, unit_penalty, y_minus_offset ? *y_minus_offset : y, tau,
                     ScoreContext::span_of(prior_weights));
  if (!warm) {
    return std::unexpected(std::move(warm.error()));
  }
  const ElfTuning tuned = auto_tune_elf(warm->mean_squared_residual, tau, sigma, lambda);
  ElfScoreContext context{make_score_context(FamilyKind::Elf, design, std::move(y),
                                             std::move(prior_weights), std::move(offset)),
                          ElfConstants{tau, tuned.sigma, tuned.lambda}, std::move(warm->beta)};
  context.data.stop = &between_iterations;
  if (!(sigma > 0.0)) {
    // The calibrated fit reads its curvature with the residuals' density bandwidth from the
    // first search on (elf_curvature_weights): with the narrow band's rough score, a weighted
    // fit and its repeated rows ended the first search 2e-3 apart in ρ, and one of them
    // stalled in a later round, which left their σ 4% apart.
    Vector eta = design_times(context.data.x, context.warm_start);
    add_offset(ScoreContext::span_of(context.data.offset), eta);
    context.curvature_bandwidth = elf_density_bandwidth(
        context.data.y - eta, context.elf, ScoreContext::span_of(context.data.prior_weights));
  }

  auto searched = search_and_refit(
      context, Vector::Zero(static_cast<Eigen::Index>(context.data.m())), between_iterations);
  if (!searched) {
    return std::unexpected(std::move(searched.error()));
  }
  if (!(sigma > 0.0)) {
    if (auto calibrated = calibrate_sigma(context, *std::move(searched), between_iterations);
        calibrated) {
      searched = *std::move(calibrated);
    } else {
      return std::unexpected(std::move(calibrated.error()));
    }
  }
  auto& [outer, fit] = *searched;
  auto inference =
      final_inference(context.data.x, fit, context.data.penalties, outer.rho, context.data.stop);
  if (!inference) {
    return std::unexpected(std::move(inference.error()));
  }
  const bool inner_converged = fit.converged;
  // vcov = A⁻¹ itself: σ is inside A already (the loss is Σ d_i/2 = Σ check loss/σ), so A⁻¹
  // is the posterior covariance of the calibrated working likelihood, in the units of β.
  FittedGam record =
      build_fit_record(*std::move(inference), 1.0, std::move(fit),
                       RecordSearch{outer, outer.rho, Vector(0), x_rows, inner_converged},
                       std::move(design.predictor), LinkKind::Identity);
  record.scale = context.elf.sigma;
  return record;
}

}  // namespace

Expected<FittedGam> fit_quantile(double tau, double sigma, double lambda, Design design,
                                 FitData data, const IterationHook& between_iterations) {
  Vector& y = data.y;
  std::optional<Vector>& prior_weights = data.weights;
  if (auto checked = check_quantile_data(data.x_rows, y, prior_weights, design.penalties.size());
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto located = check_tail_is_located(tau, y, prior_weights); !located) {
    return std::unexpected(std::move(located.error()));
  }
  to_mean_one_in_place(prior_weights);
  const WorkingUnits units = quantile_working_units(y);
  if (changes_nothing(units)) {
    return fit_quantile_as_given(tau, sigma, lambda, std::move(design), std::move(data),
                                 between_iterations);
  }
  const double caller_sigma = sigma;
  quantile_to_working_units(units, y, data.offset, sigma, lambda);
  const std::size_t null_space_dim = design.null_space_dim;
  auto fitted = fit_quantile_as_given(tau, sigma, lambda, std::move(design), std::move(data),
                                      between_iterations);
  if (fitted) {
    quantile_to_caller_units(units, null_space_dim, *fitted);
    if (caller_sigma > 0.0) {
      fitted->scale = caller_sigma;  // as given, not through two roundings
    }
  }
  return fitted;
}

}  // namespace krelm
