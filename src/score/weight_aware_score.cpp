// The weight-aware Laplace score (see the header).
#include "weight_aware_score.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "../linalg.hpp"
#include "envelope.hpp"

namespace krelm {

namespace {

/// ∂w_i/∂η_i of the PIRLS working weights w_i at the fit; nothing when they do not vary.
std::optional<Vector> weight_slope(FamilyKind family, const InnerFit& fit) {
  switch (family) {
    case FamilyKind::Bernoulli:
    case FamilyKind::QuasiBinomial:  // w = a·μ(1 − μ): ∂w/∂η = w·(1 − 2μ)
      return Vector(fit.working_weights.array() * (1.0 - 2.0 * fit.mu.array()));
    case FamilyKind::Poisson:
    case FamilyKind::QuasiPoisson:  // w = a·μ: ∂w/∂η = w
      return fit.working_weights;
    case FamilyKind::Gaussian:
    case FamilyKind::Gamma:            // w = a under the log link
    case FamilyKind::InverseGaussian:  // the fit's own Newton derivative block
    case FamilyKind::NegBin:
    case FamilyKind::TDist:
    case FamilyKind::Tweedie:
    case FamilyKind::Ocat:
    case FamilyKind::Elf:
      return std::nullopt;
  }
  return std::nullopt;
}

/// ρ of every penalty: the searched ones, then 0 for the fixed blocks.
Vector all_penalties_rho(const ScoreContext& context, const Vector& searched) {
  Vector full = Vector::Zero(static_cast<Eigen::Index>(context.m()));
  full.head(searched.size()) = searched;
  return full;
}

struct CentredScore {
  ValueAndGradient score;
  Vector eta;  ///< η̂ of the fit, where neighbouring fits start
};

Expected<CentredScore> score_at(const ScoreContext& context, const Vector& searched_rho,
                                const Vector* start_eta) {
  const Vector rho = all_penalties_rho(context, searched_rho);
  auto fit = inner_fit_at(context, rho, start_eta);
  if (!fit) {
    return std::unexpected(std::move(fit.error()));
  }
  auto score = laml_score_of_fit(context, *fit, rho);
  if (!score) {
    return std::unexpected(std::move(score.error()));
  }
  const auto searched = static_cast<std::size_t>(searched_rho.size());
  add_weight_derivative_in_place(context, *fit, rho, searched, score->gradient);
  score->gradient.conservativeResize(searched_rho.size());
  return CentredScore{*std::move(score), std::move(fit->eta)};
}

}  // namespace

void add_weight_derivative_in_place(const ScoreContext& context, const InnerFit& fit,
                                    const Vector& rho, std::size_t searched, Vector& gradient) {
  const std::optional<Vector> slope = weight_slope(context.family, fit);
  if (!slope || fit.extra) {
    return;
  }
  // h_i = ‖L⁻¹x_i‖² with A = L·Lᵀ.
  RowMatrix whitened = context.x.transpose();
  fit.chol_factor.triangularView<Eigen::Lower>().solveInPlace(whitened);
  const Vector leverage = whitened.colwise().squaredNorm().transpose();
  // Σ_i c_i·∂η̂_i/∂ρ_j = −λ_j·uᵀS_jβ̂ with c = ∂w/∂η ⊙ h and u = A⁻¹Xᵀc: one solve for all j.
  Vector u = context.x.transpose() * slope->cwiseProduct(leverage);
  cholesky_solve_in_place(fit.chol_factor, u);
  for (std::size_t j = 0; j < searched; ++j) {
    const auto index = static_cast<Eigen::Index>(j);
    const double lambda = std::exp(rho(index));
    gradient(index) -= 0.5 * lambda * u.dot(context.penalties[j] * fit.beta);
  }
}

Expected<ScoreEval> weight_aware_score(const ScoreContext& context, const Vector& rho) {
  auto centre = score_at(context, rho, nullptr);
  if (!centre) {
    return std::unexpected(std::move(centre.error()));
  }
  // Forward differences: half the inner fits of central ones. Each neighbour starts from the
  // centre's η̂, one PIRLS step from its own optimum, and the O(h) error is far below what
  // the Newton step needs of its Hessian.
  const GradientFunction neighbour = [&](const Vector& at) -> Expected<ValueAndGradient> {
    auto scored = score_at(context, at, &centre->eta);
    if (!scored) {
      return std::unexpected(std::move(scored.error()));
    }
    return std::move(scored->score);
  };
  auto hessian = differenced_hessian(neighbour, rho, centre->score.gradient, hessian_step,
                                     Differences::Forward);
  if (!hessian) {
    return std::unexpected(std::move(hessian.error()));
  }
  return ScoreEval{centre->score.value, std::move(centre->score.gradient), *std::move(hessian)};
}

Expected<double> weight_aware_value(const ScoreContext& context, const Vector& rho) {
  const Vector full = all_penalties_rho(context, rho);
  auto fit = inner_fit_at(context, full);
  if (!fit) {
    return std::unexpected(std::move(fit.error()));
  }
  auto score = laml_score_of_fit(context, *fit, full);
  if (!score) {
    return std::unexpected(std::move(score.error()));
  }
  return score->value;
}

}  // namespace krelm
