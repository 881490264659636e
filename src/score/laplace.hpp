// The Laplace-score kernel shared by the exponential-family, shape-aware and quantile
// scores: log det A from the inner fit, the per-penalty quadratic forms and traces, and
//   V = ½·log det A + Dp/(2φ) − (M_p/2)·ln(2πφ) − ½·log|S_λ|₊ − ls(φ),
//   ∂V/∂ρ_j = ½·λ_j·tr(A⁻¹S_j) + λ_j·β̂ᵀS_jβ̂/(2φ) − ½·∂log|S_λ|₊/∂ρ_j (β̂ held fixed).
// How φ and ls are found is the caller's.
#pragma once

#include <vector>

#include "../error.hpp"
#include "../inner/inner_fit.hpp"
#include "../matrix.hpp"
#include "../stop_request.hpp"
#include "penalty_logdet.hpp"
#include "score_context.hpp"
#include "score_eval.hpp"

namespace krelm {

/// ln(2π), the constant of a unit scale.
constexpr double ln_two_pi = 1.8378770664093453;

/// log det A: the fit's own value when it reports one, else 2·Σ ln L_ii.
[[nodiscard]] double log_det_of(const InnerFit& fit);

/// What the score needs from one inner fit at ρ.
struct LaplaceTerms {
  Vector lambda;     ///< λ_j = exp(ρ_j)
  Vector quadratic;  ///< b_j = β̂ᵀS_jβ̂
  Vector traces;     ///< t_j = tr(A⁻¹S_j), from one A⁻¹
  double log_det = 0.0;
  double penalised_deviance = 0.0;  ///< Dp = D + Σ_j λ_j·b_j
  PenaltyLogDet::Value penalty;     ///< log|S_λ|₊ and its ρ-derivatives
};

/// The terms at ρ from the fit's factor (one A⁻¹ for all traces), asking the context's
/// stop hook while A⁻¹ is formed. Error: Interrupted.
[[nodiscard]] Expected<LaplaceTerms> laplace_terms(const ScoreContext& context, const InnerFit& fit,
                                                   const Vector& rho);

/// The terms at ρ from β̂, the lower Cholesky factor of A = XᵀWX + S_λ, log det A and the
/// deviance D, for any solver that holds those (S_j are `penalties`, p × p; the first
/// penalties.size() entries of ρ are the smoothing parameters), asking `stop` (may be null)
/// while A⁻¹ is formed. Error: Interrupted.
[[nodiscard]] Expected<LaplaceTerms> laplace_terms_from(
    const std::vector<RowMatrix>& penalties, const PenaltyLogDet& penalty_logdet,
    const Vector& beta, const RowMatrix& chol_factor, double log_det, double deviance,
    const Vector& rho, const IterationHook* stop);

/// V at scale φ with saturated log-likelihood ls; ln(2πφ) is the constant ln(2π) at φ = 1.
[[nodiscard]] double laplace_value(double log_det, double penalised_deviance, double phi,
                                   double null_space_dim, double penalty_log_det, double saturated);

/// (V, g) from the terms at scale φ with saturated log-likelihood ls.
[[nodiscard]] ValueAndGradient laplace_score(const LaplaceTerms& terms, double phi,
                                             double null_space_dim, double saturated);

}  // namespace krelm
