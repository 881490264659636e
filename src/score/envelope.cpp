// The exponential-family Laplace score. φ is fixed (Poisson, Bernoulli), profiled
// (Gaussian, quasi families, inverse Gaussian) or found by Newton's method (Gamma).
#include "envelope.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "../design/design.hpp"
#include "../family/saturated_loglik.hpp"
#include "../inner/inverse_gaussian_newton.hpp"
#include "../internal_fault.hpp"
#include "laplace.hpp"

namespace krelm {

namespace {

// Lower bound on φ, applied to the Gamma start and to the profiled estimate.
constexpr double scale_floor = 1e-8;

// Gamma is listed so that it passes through the degeneracy checks below, though its φ is then
// found by Newton's method rather than profiled. Poisson and Bernoulli keep φ = 1.
bool has_profiled_scale(FamilyKind family) {
  return family == FamilyKind::Gaussian || family == FamilyKind::QuasiPoisson ||
         family == FamilyKind::QuasiBinomial || family == FamilyKind::InverseGaussian ||
         family == FamilyKind::Gamma;
}

}  // namespace

Expected<InnerFit> inner_fit_at(const ScoreContext& context, const Vector& rho,
                                const Vector* start_eta) {
  const InnerData data = context.inner_data();
  switch (context.family) {
    case FamilyKind::Gaussian:
      return closed_form_fit(data, *context.gaussian, rho, ClosedFormOutput::ScoreOnly);
    case FamilyKind::InverseGaussian: {
      // The penalty is formed once, so PIRLS and the Newton block added afterwards use the same
      // matrix. The block is added only when PIRLS succeeds.
      const RowMatrix penalty = penalty_sum(context.penalties, rho);
      auto fit = pirls_with_penalty(data, PirlsFamily{context.family}, penalty, context.settings);
      if (fit) {
        add_inverse_gaussian_newton_block(data, penalty, rho, *fit);
      }
      return fit;
    }
    case FamilyKind::Bernoulli:
    case FamilyKind::Poisson:
    case FamilyKind::QuasiPoisson:
    case FamilyKind::QuasiBinomial:
    case FamilyKind::Gamma:
      // Only these PIRLS families use start_eta; the Gaussian and inverse Gaussian cases ignore
      // it.
      return pirls(data, PirlsFamily{context.family}, rho, context.settings, start_eta);
    case FamilyKind::NegBin:
    case FamilyKind::TDist:
    case FamilyKind::Tweedie:
    case FamilyKind::Ocat:
    case FamilyKind::Elf:
      // A non-exponential family reaching this point is an internal fault, and the message names
      // the family.
      internal_fault("laml_score: not an exponential family: " +
                     std::string(display_name(context.family)));
  }
  std::unreachable();
}

Expected<ValueAndGradient> laml_score(const ScoreContext& context, const Vector& rho) {
  auto fit = inner_fit_at(context, rho);
  if (!fit) {
    return std::unexpected(std::move(fit.error()));
  }
  return laml_score_of_fit(context, *fit, rho);
}

Expected<ValueAndGradient> laml_score_of_fit(const ScoreContext& context, const InnerFit& fit,
                                             const Vector& rho) {
  const auto m = static_cast<Eigen::Index>(context.m());
  auto laplace = laplace_terms(context, fit, rho);
  if (!laplace) {
    return std::unexpected(std::move(laplace.error()));
  }
  const LaplaceTerms& terms = *laplace;
  const double n = static_cast<double>(context.n());
  const double p = static_cast<double>(fit.p);
  const double null_dim = static_cast<double>(context.null_space_dim);
  double phi = 1.0;
  if (has_profiled_scale(context.family)) {
    // edf = p − Σ λ_j tr_j, the penalised fit's effective degrees of freedom, used only in the
    // degeneracy test.
    double edf = p;
    for (Eigen::Index j = 0; j < m; ++j) {
      edf -= terms.lambda(j) * terms.traces(j);
    }
    const double penalised_deviance = terms.penalised_deviance;
    // A zero deviance, a fit as flexible as the data (n ≤ edf) or no residual dimensions would
    // give an unusable φ. The fixed 1e12 with a zero gradient is returned instead.
    if (fit.deviance <= 0.0 || penalised_deviance <= 0.0 || n <= edf || n - null_dim <= 0.0) {
      return ValueAndGradient{degenerate_score, Vector::Zero(m)};
    }
    if (context.family == FamilyKind::Gamma) {
      // Gamma starts Newton's method from the profiled estimate.
      const double start = std::max(penalised_deviance / (n - null_dim), scale_floor);
      phi = gamma_scale_newton(start, penalised_deviance, null_dim, n);
    } else {
      // Profiled φ = penalised deviance/(n − null_dim), floored at 1e-8. For example, n = 100,
      // null_dim = 3 and a penalised deviance of 194 give φ = 2.
      phi = std::max(penalised_deviance / std::max(n - null_dim, 1.0), scale_floor);
    }
  }
  const double saturated = saturated_loglik(context.family, context.y, phi);
  ValueAndGradient score = laplace_score(terms, phi, null_dim, saturated);
  // When the fit carries Newton derivatives, the value from laplace_score is kept but each
  // gradient component is rebuilt. The rebuilt gradient adds the leverage term for the weights'
  // dependence on η̂.
  if (fit.extra) {
    // Exact derivative of ½·log det H_N: the Newton weights move with ρ through η̂.
    const NewtonDerivatives& extra = *fit.extra;
    const Vector weighted_leverage = extra.dw_deta.cwiseProduct(extra.leverage);
    for (Eigen::Index j = 0; j < m; ++j) {
      score.gradient(j) =
          0.5 * extra.trace_terms(j) + terms.lambda(j) * terms.quadratic(j) / (2.0 * phi) -
          0.5 * terms.penalty.derivative(j) + 0.5 * weighted_leverage.dot(extra.deta_drho.col(j));
    }
  }
  return score;
}

// Forward differences cost m gradient evaluations and read centre_gradient; central differences
// cost 2m and ignore it. Each evaluation is a full call of gradient_at, which is an inner fit when
// built from laml_score.
Expected<RowMatrix> differenced_hessian(const GradientFunction& gradient_at, const Vector& rho,
                                        const Vector& centre_gradient, double step,
                                        Differences differences) {
  const auto m = rho.size();
  RowMatrix hessian(m, m);
  for (Eigen::Index i = 0; i < m; ++i) {
    Vector forward = rho;
    forward(i) += step;
    auto plus = gradient_at(forward);
    if (!plus) {
      return std::unexpected(std::move(plus.error()));
    }
    if (differences == Differences::Forward) {
      hessian.col(i) = (plus->gradient - centre_gradient) / step;
      continue;
    }
    Vector backward = rho;
    backward(i) -= step;
    auto minus = gradient_at(backward);
    if (!minus) {
      return std::unexpected(std::move(minus.error()));
    }
    hessian.col(i) = (plus->gradient - minus->gradient) / (2.0 * step);
  }
  for (Eigen::Index i = 0; i < m; ++i) {
    for (Eigen::Index k = i + 1; k < m; ++k) {
      // Differenced columns are not exactly symmetric, so each pair is replaced by its mean: 2.0
      // and 2.2 both become 2.1.
      const double mean = (hessian(i, k) + hessian(k, i)) / 2.0;
      hessian(i, k) = mean;
      hessian(k, i) = mean;
    }
  }
  return hessian;
}

Expected<ScoreEval> score_with_central_hessian(const GradientFunction& gradient_at,
                                               const Vector& rho, double step) {
  // For m = 3 this is 1 + 6 = 7 gradient evaluations. The value and gradient come from the centre
  // one.
  auto centre = gradient_at(rho);
  if (!centre) {
    return std::unexpected(std::move(centre.error()));
  }
  auto hessian =
      differenced_hessian(gradient_at, rho, centre->gradient, step, Differences::Central);
  if (!hessian) {
    return std::unexpected(std::move(hessian.error()));
  }
  return ScoreEval{centre->value, std::move(centre->gradient), *std::move(hessian)};
}

Expected<ScoreEval> score_with_hessian(const ScoreContext& context, const Vector& rho) {
  // context is captured by reference and is used only within this call.
  return score_with_central_hessian(
      [&context](const Vector& at) { return laml_score(context, at); }, rho, hessian_step);
}

}  // namespace krelm
