// The Laplace-approximate negative log marginal likelihood V(ρ) (REML for the Gaussian
// family) of the seven exponential families, its envelope gradient and the Hessian by
// central differences of that gradient.
#pragma once

#include <functional>

#include "../error.hpp"
#include "../inner/inner_fit.hpp"
#include "../matrix.hpp"
#include "score_context.hpp"
#include "score_eval.hpp"

namespace krelm {

/// Value returned for degenerate fits of the profiled-scale families; with a zero
/// gradient it makes the line search reject the point.
constexpr double degenerate_score = 1e12;
/// Step of the central differences of the gradient.
constexpr double hessian_step = 1e-5;

/// The family's inner fit at ρ (closed form for the Gaussian family, PIRLS otherwise),
/// PIRLS starting from `start_eta` when given. Errors: the inner fit's.
[[nodiscard]] Expected<InnerFit> inner_fit_at(const ScoreContext& context, const Vector& rho,
                                              const Vector* start_eta = nullptr);

/// (V, g) at ρ from one inner fit. Errors: the inner fit's.
[[nodiscard]] Expected<ValueAndGradient> laml_score(const ScoreContext& context, const Vector& rho);

/// (V, g) at ρ from the inner fit at ρ. Error: Interrupted while A⁻¹ is formed.
[[nodiscard]] Expected<ValueAndGradient> laml_score_of_fit(const ScoreContext& context,
                                                           const InnerFit& fit, const Vector& rho);

using GradientFunction = std::function<Expected<ValueAndGradient>(const Vector&)>;

/// How a Hessian is differenced from gradients: forward, (g(ρ + h·e_i) − g(ρ))/h, or central,
/// (g(ρ + h·e_i) − g(ρ − h·e_i))/(2h).
enum class Differences { Forward, Central };

/// H at ρ from differences of `gradient` along each coordinate, then symmetrised;
/// `centre_gradient` is g(ρ), which forward differences read. Errors: `gradient`'s.
[[nodiscard]] Expected<RowMatrix> differenced_hessian(const GradientFunction& gradient,
                                                      const Vector& rho,
                                                      const Vector& centre_gradient, double step,
                                                      Differences differences);

/// (V, g) at ρ, then column i of H = (g(ρ + h·e_i) − g(ρ − h·e_i))/(2h), symmetrised.
[[nodiscard]] Expected<ScoreEval> score_with_central_hessian(const GradientFunction& gradient,
                                                             const Vector& rho, double step);

/// The score function of the exponential-family driver: laml_score with its Hessian.
[[nodiscard]] Expected<ScoreEval> score_with_hessian(const ScoreContext& context,
                                                     const Vector& rho);

}  // namespace krelm
