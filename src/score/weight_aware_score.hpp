// The Laplace score of a fit with a fixed ridge: its gradient also follows the working
// weights, which move with ρ through η̂. The plain envelope gradient holds them fixed; with
// many smooths of a well-separated binomial response that error outweighs the slope near
// the optimum, and the line search along the Newton direction then finds no lower score.
#pragma once

#include <cstddef>

#include "../error.hpp"
#include "../inner/inner_fit.hpp"
#include "../matrix.hpp"
#include "score_context.hpp"
#include "score_eval.hpp"

namespace krelm {

/// Adds to each of the first `searched` gradient entries the derivative of ½·log det A
/// through the working weights, ½·Σ_i (∂w_i/∂η_i)·h_i·∂η̂_i/∂ρ_j with h_i = x_iᵀA⁻¹x_i and
/// ∂η̂/∂ρ_j = −X·A⁻¹·λ_j·S_j·β̂, for the families whose working weights vary with η
/// (binomial and Poisson, with or without a free scale). The weights of the Gaussian and
/// Gamma families are constant in η; the inverse-Gaussian fit brings its own derivative.
void add_weight_derivative_in_place(const ScoreContext& context, const InnerFit& fit,
                                    const Vector& rho, std::size_t searched, Vector& gradient);

/// V, g and the forward-difference Hessian over the first ρ.size() smoothing parameters,
/// with the context's remaining penalties (the fixed ridge blocks) held at ρ = 0. The
/// gradient carries the working weights' derivative, and the fits of the differences start
/// from the centre's η̂: they are one or two PIRLS steps away from it. Errors: the inner
/// fits'.
[[nodiscard]] Expected<ScoreEval> weight_aware_score(const ScoreContext& context,
                                                     const Vector& rho);

/// V alone at the searched ρ, from the same inner fit as weight_aware_score's value: what a
/// line search needs to reject a trial point without its Hessian. Errors: the inner fit's.
[[nodiscard]] Expected<double> weight_aware_value(const ScoreContext& context, const Vector& rho);

}  // namespace krelm
