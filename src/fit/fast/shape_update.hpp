// Shape parameters of the fast method (negative binomial θ, scaled t σ² and ν, Tweedie φ and
// p), updated between passes. A pass sums the family's log-likelihood at the current η over
// a small grid of shape values around the current ones; between passes one safeguarded
// Newton step on those sums moves the shapes. The rows are never read for it again.
#pragma once

#include <cstddef>
#include <span>

#include "../../family/family.hpp"
#include "../../matrix.hpp"

namespace krelm {

/// Spacing of the shape grid on the iterated (log or logit) scale: central differences over
/// it have a truncation error of order 1e-6 relative, far below the method's tolerance, and
/// a rounding error of order ε·|ℓ|/h² that stays small against the curvature, which grows
/// like n as |ℓ| does.
constexpr double shape_grid_step = 1e-3;

/// Number of shape components the fast method iterates: 0 for the exponential families,
/// 1 for NegBin, 2 for TDist and Tweedie.
[[nodiscard]] std::size_t fast_shape_count(FamilyKind kind);

/// ℓ at each point of the 3^q grid around `shapes` (q = shapes.size(), offsets −h, 0, +h in
/// each component, the last component varying fastest):
///   ℓ(s) = ls(y; s) − Σ_i w_i·d(y_i, μ_i; s) / (2·φ_V(s)),
/// the part of the family's log-likelihood that depends on the shapes, as the default
/// method's score has it (ls unweighted). Sums over blocks add up.
[[nodiscard]] Vector shape_grid_loglik(FamilyKind kind, const Vector& shapes, const Vector& y,
                                       const Vector& mu, std::span<const double> prior_weights);

/// What the shape criterion needs besides the grid sums.
struct ShapeCriterionTerms {
  double penalty_quadratic = 0.0;  ///< Σ_j λ_j·β̂ᵀS_jβ̂ at the pass's β
  double null_space_dim = 0.0;     ///< M_p
};

/// The shape step from the grid sums: one Newton step on
///   C(s) = −ℓ(s) + Σλb/(2φ_V(s)) − (M_p/2)·ln(2π·φ_V(s)),
/// the shape-dependent part of the default method's score apart from log det A, with the
/// Hessian repaired to be positive definite and each component capped at `max_step`.
[[nodiscard]] Vector shape_newton_step(FamilyKind kind, const Vector& shapes,
                                       const Vector& grid_loglik, const ShapeCriterionTerms& terms,
                                       double max_step);

}  // namespace krelm
