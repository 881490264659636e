// The shape score: value, gradient (envelope in ρ; analytic or differenced in the shape
// components), frozen-β gradient and Hessian.
#include "shape_aware.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "../cholesky_inverse.hpp"
#include "../internal_fault.hpp"
#include "../symmetrise.hpp"
#include "envelope.hpp"
#include "laplace.hpp"

namespace krelm {

namespace {

/// ρ, the entries of ϑ before the family's shape components.
Vector rho_of(const ShapeFamily& family, const Vector& joint) {
  return joint.head(joint.size() - static_cast<Eigen::Index>(family.shape_count()));
}

/// b_j = β̂ᵀS_jβ̂ for every penalty.
Vector quadratics_of(const ScoreContext& context, const Vector& beta) {
  Vector quadratic(static_cast<Eigen::Index>(context.m()));
  for (std::size_t j = 0; j < context.m(); ++j) {
    quadratic(static_cast<Eigen::Index>(j)) = beta.dot(context.penalties[j] * beta);
  }
  return quadratic;
}

/// Dp = D + Σ_j λ_j·b_j.
double penalised_deviance_of(double deviance, const Vector& rho, const Vector& quadratic) {
  double penalised = deviance;
  for (Eigen::Index j = 0; j < rho.size(); ++j) {
    penalised += std::exp(rho(j)) * quadratic(j);
  }
  return penalised;
}

/// V from a fit at ϑ whose quadratic forms b_j are already known.
double value_with_quadratic(const ScoreContext& context, const ShapeFamily& family,
                            const InnerFit& fit, const Vector& joint, const Vector& quadratic) {
  const Vector rho = rho_of(family, joint);
  const double penalised_deviance = penalised_deviance_of(fit.deviance, rho, quadratic);
  const double phi = family.score_scale(joint);
  const double null_dim = static_cast<double>(context.null_space_dim);
  return laplace_value(log_det_of(fit), penalised_deviance, phi, null_dim,
                       context.penalty_logdet.evaluate(rho).log_det,
                       family.saturated_loglik(context, joint));
}

/// ∂V/∂ρ_j = ½·λ_j·t_j + λ_j·b_j/(2φ_V) − ½·∂log|S_λ|₊/∂ρ_j: β̂ and the working weights
/// are held at their values.
Vector rho_components(const ScoreContext& context, const Vector& rho, const FrozenFit& frozen,
                      double phi) {
  const Vector log_det_slope = context.penalty_logdet.evaluate(rho).derivative;
  Vector gradient(rho.size());
  for (Eigen::Index j = 0; j < rho.size(); ++j) {
    const double lambda = std::exp(rho(j));
    gradient(j) = 0.5 * lambda * frozen.traces(j) + lambda * frozen.quadratic(j) / (2.0 * phi) -
                  0.5 * log_det_slope(j);
  }
  return gradient;
}

/// The shape components of the gradient at frozen coefficients, when the family has them.
std::optional<Vector> frozen_shape_components(const ScoreContext& context,
                                              const ShapeFamily& family, const Vector& joint,
                                              const FrozenFit& frozen) {
  return family.analytic_shape_score_gradient(
      context, frozen.mu, joint,
      penalised_deviance_of(frozen.deviance, rho_of(family, joint), frozen.quadratic));
}

/// Central difference of `evaluate` along component `k` of ϑ with step h.
template <class Evaluate>
auto central_difference(const Evaluate& evaluate, const Vector& joint, Eigen::Index k, double h) {
  Vector forward = joint;
  forward(k) += h;
  Vector backward = joint;
  backward(k) -= h;
  return std::pair{evaluate(forward), evaluate(backward)};
}

struct CentreEvaluation {
  ValueAndGradient score;
  FrozenFit frozen;
};

Expected<CentreEvaluation> evaluate_centre(const ScoreContext& context, const ShapeFamily& family,
                                           const Vector& joint) {
  auto fit = family.fit_at(context, joint);
  if (!fit) {
    return std::unexpected(std::move(fit.error()));
  }
  Vector quadratic = quadratics_of(context, fit->beta);
  const double value = value_with_quadratic(context, family, *fit, joint, quadratic);
  Vector traces(quadratic.size());
  for (std::size_t j = 0; j < context.m(); ++j) {
    auto trace = trace_with_inverse(fit->chol_factor, context.penalties[j], context.stop);
    if (!trace) {
      return std::unexpected(std::move(trace.error()));
    }
    traces(static_cast<Eigen::Index>(j)) = *trace;
  }
  FrozenFit frozen{std::move(fit->mu), fit->deviance, std::move(quadratic), std::move(traces)};

  const Vector rho = rho_of(family, joint);
  Vector gradient(joint.size());
  gradient.head(rho.size()) = rho_components(context, rho, frozen, family.score_scale(joint));
  const auto shapes = static_cast<Eigen::Index>(family.shape_count());
  if (auto analytic = frozen_shape_components(context, family, joint, frozen)) {
    gradient.tail(shapes) = *analytic;
  } else {
    for (Eigen::Index k = rho.size(); k < joint.size(); ++k) {
      auto [plus, minus] = central_difference(
          [&](const Vector& at) { return refitted_shape_score(context, family, at); }, joint, k,
          shape_value_step);
      if (!plus) {
        return std::unexpected(std::move(plus.error()));
      }
      if (!minus) {
        return std::unexpected(std::move(minus.error()));
      }
      gradient(k) = (*plus - *minus) / (2.0 * shape_value_step);
    }
  }
  return CentreEvaluation{ValueAndGradient{value, std::move(gradient)}, std::move(frozen)};
}

/// The Hessian of an analytic family: the ρ columns from refitted gradients, the shape
/// columns from the frozen-β gradient of the centre fit, which needs no fit at all.
Expected<ScoreEval> analytic_shape_hessian(const ScoreContext& context, const ShapeFamily& family,
                                           const Vector& joint) {
  auto centre = evaluate_centre(context, family, joint);
  if (!centre) {
    return std::unexpected(std::move(centre.error()));
  }
  const auto q = joint.size();
  const auto rho_count = q - static_cast<Eigen::Index>(family.shape_count());
  RowMatrix hessian(q, q);
  for (Eigen::Index i = 0; i < rho_count; ++i) {
    auto [plus, minus] = central_difference(
        [&](const Vector& at) { return shape_score_gradient(context, family, at); }, joint, i,
        shape_hessian_step);
    if (!plus) {
      return std::unexpected(std::move(plus.error()));
    }
    if (!minus) {
      return std::unexpected(std::move(minus.error()));
    }
    hessian.col(i) = (plus->gradient - minus->gradient) / (2.0 * shape_hessian_step);
  }
  for (Eigen::Index i = rho_count; i < q; ++i) {
    const auto frozen_gradient = [&](const Vector& at) {
      return eval_grad_frozen_beta(context, family, at, centre->frozen);
    };
    auto [plus, minus] = central_difference(frozen_gradient, joint, i, frozen_hessian_step);
    hessian.col(i) = (plus - minus) / (2.0 * frozen_hessian_step);
  }
  symmetrise_in_place(hessian);
  return ScoreEval{centre->score.value, std::move(centre->score.gradient), std::move(hessian)};
}

}  // namespace

double shape_score_value(const ScoreContext& context, const ShapeFamily& family,
                         const InnerFit& fit, const Vector& joint) {
  return value_with_quadratic(context, family, fit, joint, quadratics_of(context, fit.beta));
}

Expected<double> refitted_shape_score(const ScoreContext& context, const ShapeFamily& family,
                                      const Vector& joint) {
  auto fit = family.fit_at(context, joint);
  if (!fit) {
    return std::unexpected(std::move(fit.error()));
  }
  return shape_score_value(context, family, *fit, joint);
}

Expected<ValueAndGradient> shape_score_gradient(const ScoreContext& context,
                                                const ShapeFamily& family, const Vector& joint) {
  auto centre = evaluate_centre(context, family, joint);
  if (!centre) {
    return std::unexpected(std::move(centre.error()));
  }
  return std::move(centre->score);
}

Vector eval_grad_frozen_beta(const ScoreContext& context, const ShapeFamily& family,
                             const Vector& joint, const FrozenFit& frozen) {
  auto shapes = frozen_shape_components(context, family, joint, frozen);
  if (!shapes) {
    internal_fault(
        "eval_grad_frozen_beta called for a family without analytic_shape_score_gradient — "
        "gate this with has_analytic_shape_grad in the caller.");
  }
  const Vector rho = rho_of(family, joint);
  Vector gradient(joint.size());
  gradient.head(rho.size()) = rho_components(context, rho, frozen, family.score_scale(joint));
  gradient.tail(shapes->size()) = *shapes;
  return gradient;
}

Expected<ScoreEval> shape_score_with_hessian(const ScoreContext& context, const ShapeFamily& family,
                                             const Vector& joint) {
  if (family.has_analytic_shape_grad()) {
    return analytic_shape_hessian(context, family, joint);
  }
  return score_with_central_hessian(
      [&](const Vector& at) { return shape_score_gradient(context, family, at); }, joint,
      shape_hessian_step);
}

}  // namespace krelm
