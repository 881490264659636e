// The shape score: value, gradient (envelope in ρ; analytic or differenced in the shape
// components), frozen-β gradient and Hessian.
#include "shape_aware.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "../cholesky_inverse.hpp"
#include "../internal_fault.hpp"
#include "../symmetrise.hpp"
#include "differenced_score.hpp"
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

/// b_j and t_j = tr(A⁻¹S_j) of a fit, the parts of the ρ gradient that come from the fit.
Expected<FrozenFit> frozen_parts_of(const ScoreContext& context, InnerFit&& fit) {
  Vector quadratic = quadratics_of(context, fit.beta);
  Vector traces(quadratic.size());
  for (std::size_t j = 0; j < context.m(); ++j) {
    auto trace = trace_with_inverse(fit.chol_factor, context.penalties[j], context.stop);
    if (!trace) {
      return std::unexpected(std::move(trace.error()));
    }
    traces(static_cast<Eigen::Index>(j)) = *trace;
  }
  return FrozenFit{std::move(fit.mu), fit.deviance, std::move(quadratic), std::move(traces)};
}

/// The linear predictor that the refits around a centre fit start from: none under the
/// single-penalty rules, whose numbers are fixed; with several penalties the centre's η,
/// from which a refit a small step away converges in about two iterations instead of the
/// five or more of a start from y.
const Vector* refit_start(const ScoreContext& context, const Vector& centre_eta) {
  return has_several_penalties(context) ? &centre_eta : nullptr;
}

/// V at ϑ from a fit started at `start_eta` (null: the solver's own start).
Expected<double> refitted_value_from(const ScoreContext& context, const ShapeFamily& family,
                                     const Vector& joint, const Vector* start_eta) {
  auto fit = family.fit_from(context, joint, start_eta);
  if (!fit) {
    return std::unexpected(std::move(fit.error()));
  }
  return shape_score_value(context, family, *fit, joint);
}

struct CentreEvaluation {
  ValueAndGradient score;
  FrozenFit frozen;
  Vector eta;  ///< the centre fit's linear predictor, the start of nearby refits
};

Expected<CentreEvaluation> evaluate_centre(const ScoreContext& context, const ShapeFamily& family,
                                           const Vector& joint) {
  auto fit = family.fit_at(context, joint);
  if (!fit) {
    return std::unexpected(std::move(fit.error()));
  }
  const double value = shape_score_value(context, family, *fit, joint);
  Vector eta = std::move(fit->eta);
  auto frozen_parts = frozen_parts_of(context, *std::move(fit));
  if (!frozen_parts) {
    return std::unexpected(std::move(frozen_parts.error()));
  }
  FrozenFit frozen = *std::move(frozen_parts);

  const Vector rho = rho_of(family, joint);
  Vector gradient(joint.size());
  gradient.head(rho.size()) = rho_components(context, rho, frozen, family.score_scale(joint));
  const auto shapes = static_cast<Eigen::Index>(family.shape_count());
  if (auto analytic = frozen_shape_components(context, family, joint, frozen)) {
    gradient.tail(shapes) = *analytic;
  } else {
    const Vector* start = refit_start(context, eta);
    for (Eigen::Index k = rho.size(); k < joint.size(); ++k) {
      auto [plus, minus] = central_difference(
          [&](const Vector& at) { return refitted_value_from(context, family, at, start); }, joint,
          k, shape_value_step);
      if (!plus) {
        return std::unexpected(std::move(plus.error()));
      }
      if (!minus) {
        return std::unexpected(std::move(minus.error()));
      }
      gradient(k) = (*plus - *minus) / (2.0 * shape_value_step);
    }
  }
  return CentreEvaluation{ValueAndGradient{value, std::move(gradient)}, std::move(frozen),
                          std::move(eta)};
}

/// Fills the shape columns of `hessian_out` (all rows) from the frozen-β gradient of the
/// centre fit: no fits at all.
void frozen_shape_columns(const ScoreContext& context, const ShapeFamily& family,
                          const Vector& joint, const FrozenFit& frozen, RowMatrix& hessian_out) {
  const auto q = joint.size();
  for (Eigen::Index i = q - static_cast<Eigen::Index>(family.shape_count()); i < q; ++i) {
    const auto frozen_gradient = [&](const Vector& at) {
      return eval_grad_frozen_beta(context, family, at, frozen);
    };
    auto [plus, minus] = central_difference(frozen_gradient, joint, i, frozen_hessian_step);
    hessian_out.col(i) = (plus - minus) / (2.0 * frozen_hessian_step);
  }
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
  frozen_shape_columns(context, family, joint, centre->frozen, hessian);
  symmetrise_in_place(hessian);
  return ScoreEval{centre->score.value, std::move(centre->score.gradient), std::move(hessian)};
}

/// What a Hessian column needs from a refit near the centre: the envelope ρ gradient, and
/// V when the shape block comes from values.
struct NearbyScore {
  Vector rho_gradient;
  double value = 0.0;
};

Expected<NearbyScore> nearby_score(const ScoreContext& context, const ShapeFamily& family,
                                   const Vector& joint, const Vector* start_eta, bool with_value) {
  auto fit = family.fit_from(context, joint, start_eta);
  if (!fit) {
    return std::unexpected(std::move(fit.error()));
  }
  const double value = with_value ? shape_score_value(context, family, *fit, joint) : 0.0;
  const auto frozen = frozen_parts_of(context, *std::move(fit));
  if (!frozen) {
    return std::unexpected(frozen.error());
  }
  const Vector rho = rho_of(family, joint);
  return NearbyScore{rho_components(context, rho, *frozen, family.score_scale(joint)), value};
}

/// The Hessian with several penalties, from refits started at the centre fit's η:
/// - ρ columns, ρ rows: envelope ρ gradients at ϑ ± 1e-4·e_i (2 fits per column);
/// - shape columns, ρ rows (and by symmetry the ρ columns' shape rows): envelope ρ gradients
///   at ϑ ± h·e_k with the value-difference step h (2 fits per column);
/// - shape block: for an analytic family the frozen-β differences of the centre fit, else
///   second differences of V at the same refits, h wide enough that the inner tolerance does
///   not dominate them, plus one corner refit per pair of shape components.
/// No refit computes a shape gradient, which is what the single-penalty rules pay 1 + 2s
/// fits for in every column.
Expected<ScoreEval> several_penalty_hessian(const ScoreContext& context, const ShapeFamily& family,
                                            const Vector& joint) {
  auto centre = evaluate_centre(context, family, joint);
  if (!centre) {
    return std::unexpected(std::move(centre.error()));
  }
  const Vector* start = &centre->eta;
  const bool analytic = family.has_analytic_shape_grad();
  const auto q = joint.size();
  const auto rho_count = q - static_cast<Eigen::Index>(family.shape_count());
  RowMatrix hessian = RowMatrix::Zero(q, q);
  if (analytic) {
    frozen_shape_columns(context, family, joint, centre->frozen, hessian);
  }
  const double centre_value = centre->score.value;
  Vector forward_values = Vector::Zero(q);
  for (Eigen::Index i = 0; i < q; ++i) {
    const bool shape_column = i >= rho_count;
    const bool with_value = shape_column && !analytic;
    const double h = shape_column ? value_difference_step : shape_hessian_step;
    auto [plus, minus] = central_difference(
        [&](const Vector& at) { return nearby_score(context, family, at, start, with_value); },
        joint, i, h);
    if (!plus) {
      return std::unexpected(std::move(plus.error()));
    }
    if (!minus) {
      return std::unexpected(std::move(minus.error()));
    }
    hessian.block(0, i, rho_count, 1) = (plus->rho_gradient - minus->rho_gradient) / (2.0 * h);
    if (shape_column) {
      hessian.block(i, 0, 1, rho_count) = hessian.block(0, i, rho_count, 1).transpose();
    }
    if (with_value) {
      forward_values(i) = plus->value;
      hessian(i, i) = (plus->value - 2.0 * centre_value + minus->value) / (h * h);
    }
  }
  if (!analytic) {
    const double h = value_difference_step;
    for (Eigen::Index k = rho_count; k < q; ++k) {
      for (Eigen::Index l = k + 1; l < q; ++l) {
        Vector corner = joint;
        corner(k) += h;
        corner(l) += h;
        auto both = refitted_value_from(context, family, corner, start);
        if (!both) {
          return std::unexpected(std::move(both.error()));
        }
        hessian(k, l) = (*both - forward_values(k) - forward_values(l) + centre_value) / (h * h);
        hessian(l, k) = hessian(k, l);
      }
    }
  }
  symmetrise_in_place(hessian);
  return ScoreEval{centre_value, std::move(centre->score.gradient), std::move(hessian)};
}

}  // namespace

bool has_several_penalties(const ScoreContext& context) { return context.m() > 1; }

double shape_score_value(const ScoreContext& context, const ShapeFamily& family,
                         const InnerFit& fit, const Vector& joint) {
  return value_with_quadratic(context, family, fit, joint, quadratics_of(context, fit.beta));
}

Expected<double> refitted_shape_score(const ScoreContext& context, const ShapeFamily& family,
                                      const Vector& joint) {
  return refitted_value_from(context, family, joint, nullptr);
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
  if (has_several_penalties(context)) {
    return several_penalty_hessian(context, family, joint);
  }
  if (family.has_analytic_shape_grad()) {
    return analytic_shape_hessian(context, family, joint);
  }
  return score_with_central_hessian(
      [&](const Vector& at) { return shape_score_gradient(context, family, at); }, joint,
      shape_hessian_step);
}

}  // namespace krelm
