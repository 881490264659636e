// The quantile fit driver: a penalised least-squares warm start shifted to the τ-quantile of
// its residuals, automatic choice of the ELF scale σ and bandwidth λ_E, the outer Newton
// search on the Laplace score with Armijo inner fits, and the post-fit quantities.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "../design/design.hpp"
#include "../error.hpp"
#include "../family/elf.hpp"
#include "../matrix.hpp"
#include "../outer/outer_newton.hpp"
#include "../score/score_context.hpp"
#include "../score/score_eval.hpp"
#include "fit_data.hpp"
#include "fitted_gam.hpp"

namespace krelm {

/// Floor of the mean squared residual in the σ rule, so a perfect fit still gives σ > 0.
constexpr double elf_residual_floor = 1e-6;

/// Fewest observations expected beyond the τ-quantile, n·min(τ, 1 − τ), for a fit to be
/// attempted: below it the quantile lies where the data say almost nothing.
constexpr double elf_min_tail_rows = 10.0;

struct ElfWarmStart {
  Vector beta;                         ///< β₀ = β_LS + A₀⁻¹Xᵀ(q·1), length p
  double mean_squared_residual = 0.0;  ///< Σ w_i r_i² / max(n, 1) of the least-squares fit
};

/// Penalised weighted least squares at λ = 1 (A₀ = XᵀWX + S, S the sum of the penalties,
/// W the mean-one prior weights or I when `prior_weights` is empty), its intercept-direction
/// shift to the weighted τ-quantile q of the residuals (the ⌊(Σw − 1)·τ⌉-th smallest, 0-based,
/// counting each residual as often as its weight) and the weighted mean squared residual
/// Σ w_i r_i² / n. Error: SingularSystem "ELF warm-start Cholesky: {error}".
[[nodiscard]] Expected<ElfWarmStart> elf_warm_start(const RowMatrix& x, const RowMatrix& penalty,
                                                    const Vector& y, double tau,
                                                    std::span<const double> prior_weights = {});

struct ElfTuning {
  double sigma = 0.0;
  double lambda = 0.0;
};

/// σ = 0.05·√(2π·max(m, 1e-6))/ln 4 · max(1/(4τ(1 − τ)), 1) when the given σ is not > 0 (the
/// start of the calibration), and λ_E = σ/4 when the given λ_E is not > 0, with σ the given
/// one, or without the tail factor when σ is tuned; values > 0 are kept unchanged.
[[nodiscard]] ElfTuning auto_tune_elf(double mean_squared_residual, double tau, double sigma,
                                      double lambda);

/// What an ELF score evaluation reads: the model data, the family constants after tuning
/// and the warm start every inner fit begins from.
struct ElfScoreContext {
  ScoreContext data;
  ElfConstants elf;
  Vector warm_start;
  /// ElfProblem::curvature_bandwidth of every fit; set by the calibration, 0 before it.
  double curvature_bandwidth = 0.0;
};

/// (V, g) at ρ from one Armijo fit: the Laplace score with φ = 1 and the ELF saturated
/// log-likelihood n·ℓ_E. Errors: the inner fit's.
[[nodiscard]] Expected<ValueAndGradient> elf_laml_score(const ElfScoreContext& context,
                                                        const Vector& rho);

/// elf_laml_score with its Hessian by central differences of the gradient (step 1e-5).
[[nodiscard]] Expected<ScoreEval> elf_score_with_hessian(const ElfScoreContext& context,
                                                         const Vector& rho);

/// The data checks of fit_quantile alone, in their order: rows against y, weight length,
/// at least one penalty ("ELF/quantile needs at least one smooth term; got 0 terms"), finite
/// y, finite non-negative weights.
[[nodiscard]] Expected<void> check_quantile_data(std::size_t x_rows, const VectorRef& y,
                                                 const std::optional<Vector>& prior_weights,
                                                 std::size_t penalty_count);

/// Fits the τ-quantile on the design (consumed); σ or λ_E not > 0 are chosen
/// automatically, σ by calibration (quantile_calibration). vcov is A⁻¹, the posterior of the
/// working likelihood at σ. The loss is Σ w_i·d_i with the prior weights divided by their mean:
/// only their ratios matter (w → c·w gives the same fit), and integer weights averaging one act as
/// repeated rows. The fit runs in working units (quantile_units) and is returned in the caller's;
/// `scale` is the tuned σ. Errors: InvalidParameter for bad data or a τ with fewer than
/// elf_min_tail_rows rows expected beyond it, SingularSystem
/// from the warm start, then the score's or the final fit's errors (an unconverged search
/// returns its fit with converged = false).
[[nodiscard]] Expected<FittedGam> fit_quantile(double tau, double sigma, double lambda,
                                               Design design, FitData data,
                                               const IterationHook& between_iterations = {});

}  // namespace krelm
