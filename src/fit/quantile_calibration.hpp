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
/// moves σ by a factor of 1.1 to 5 from the starting rule, the second by 3 to 8%, and a
/// third would move it by less than 0.1%.
constexpr int elf_calibration_rounds = 2;

/// σ = Σ w_i(τ − 1 + s(r_i/λ_E))² / Σ w_i f̂(r_i), with f̂ a logistic kernel density of the
/// residuals at zero whose bandwidth follows the residuals' robust spread:
/// 0.9·min(sd, IQR/1.34)·n^(−1/5), the logistic scale of that standard deviation, and never
/// narrower than λ_E. The fit's own Newton weights are the same density with bandwidth λ_E,
/// but λ_E is kept narrow for the fit's calibration, and the p residuals the fit passes
/// closest to would inflate so narrow an estimate. Returns `fallback` when the residuals are
/// empty or the sums are not finite and positive.
/// The bandwidth of f̂ in calibrated_elf_sigma: the residuals' density bandwidth, never
/// narrower than λ_E.
[[nodiscard]] double elf_density_bandwidth(const Vector& residuals, const ElfConstants& elf,
                                           std::span<const double> prior_weights);

[[nodiscard]] double calibrated_elf_sigma(const Vector& residuals, const ElfConstants& elf,
                                          std::span<const double> prior_weights, double fallback);

}  // namespace krelm
