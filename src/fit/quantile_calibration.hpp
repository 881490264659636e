// The learning rate of the quantile working likelihood. The ELF loss makes exp(−Σ d_i/2) a
// likelihood only up to its scale σ: the check loss has no natural one. The posterior of β,
// and the smoothing parameter the Laplace score picks, are honest only when the working
// likelihood's curvature matches the variance of its score, as a true likelihood's does. Per
// observation that curvature is f_i/σ (f_i the density of the residual at the quantile) and
// the score variance is E[(τ − 1 + s_i)²]/σ², so the matching scale is
// σ = Σ w_i(τ − 1 + s_i)² / Σ w_i f̂_i: the dispersion of a quasi-likelihood.
#pragma once

#include <span>

#include "../family/elf.hpp"
#include "../matrix.hpp"

namespace krelm {

/// Calibration rounds after the first fit: each refits at the σ the last fit's residuals
/// give. Measured on smooth truths and the heavy-tailed survey stand-in, the first round
/// moves σ by a factor of 1.1 to 5 from the starting rule, the second by 3 to 8%. The
/// density of the rule is a quotient of residual order statistics, which move in steps as the
/// curve moves, so σ settles only to within such a step: 0.5% after two rounds on 300 rows.
constexpr int elf_calibration_rounds = 2;

/// The share of the total weight on each side of τ that the sparsity quotient of
/// residual_density_at_quantile spans: the Hall–Sheather rule
/// n^(−1/3)·z_0.975^(2/3)·(1.5·φ(Φ⁻¹(τ))²/(2Φ⁻¹(τ)² + 1))^(1/3), n the total prior weight,
/// held within min(τ, 1 − τ)/2 so that both levels stay inside (0, 1).
[[nodiscard]] double sparsity_bandwidth(double tau, double total_weight);

/// The density of the residuals at their τ-quantile as the inverse of a difference quotient of
/// their weighted quantiles: 2h / (Q(τ + h) − Q(τ − h)), h = sparsity_bandwidth. 0 when the
/// residuals are empty or the two quantiles coincide.
[[nodiscard]] double residual_density_at_quantile(const Vector& residuals, double tau,
                                                  std::span<const double> prior_weights);

/// σ = Σ w_i(τ − 1 + s(r_i/λ_E))² / (Σ w_i · f̂), f̂ = residual_density_at_quantile. Returns
/// `fallback` when the residuals are empty or σ is not finite and positive.
///
/// f̂ is read from the spacing of residual quantiles, not from the residuals near zero: the
/// fitted curve passes through about edf of its own residuals, and a kernel density at zero
/// counts them. On the heavy-tailed survey stand-in (188 training rows, τ = 0.1) a logistic
/// kernel put σ at a median 0.62 (0.46 to 1.00) of τ(1 − τ)/f̄, f̄ the true mean density; the
/// working likelihood was that much too sharp and the Laplace score kept edf 5 to 7 on a
/// linear truth. The quotient spans about 2hn residuals (26 of 235 there), few of which the
/// curve interpolates: σ went to a median 0.97 of τ(1 − τ)/f̄, and the held-out pinball loss
/// against a linear quantile regression from 1.082 to 1.052 (τ = 0.5: 1.017 both; τ = 0.9:
/// 1.003 and 1.004).
[[nodiscard]] double calibrated_elf_sigma(const Vector& residuals, const ElfConstants& elf,
                                          std::span<const double> prior_weights, double fallback);

/// The bandwidth of the fit's curvature (elf_curvature_weights): 0.9·min(sd, IQR/1.34)·n^(−1/5)
/// of the residuals, the logistic scale of that standard deviation, never narrower than λ_E.
[[nodiscard]] double elf_density_bandwidth(const Vector& residuals, const ElfConstants& elf,
                                           std::span<const double> prior_weights);

}  // namespace krelm
