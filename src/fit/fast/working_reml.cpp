// Working-model REML: the Gaussian restricted likelihood on (XᵀWX, XᵀWz, zᵀWz).
#include "working_reml.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "../../cholesky_inverse.hpp"
#include "../../design/design.hpp"
#include "../../inner/penalised_solve.hpp"
#include "../../score/envelope.hpp"

namespace krelm {

namespace {

constexpr double scale_floor = 1e-8;  // as the exact score: φ never reaches 0
// The outer search's acceptance of a stalled line search: max|g| < 0.001·(|V| + 1).
constexpr double stalled_gradient_factor = 1e-3;

}  // namespace

Expected<WorkingSolution> solve_working_model(const WorkingModel& model, const Vector& rho) {
  const WorkingStatistics& stats = model.stats;
  const RowMatrix penalised = stats.xtwx + penalty_sum(model.penalties, rho);
  auto solved = penalised_cholesky_solve(penalised, stats.xtwz);
  if (!solved) {
    return std::unexpected(std::move(solved.error()));
  }
  // ‖W^½(z − Xβ)‖² expanded: exact algebra, rounding of order ε·zᵀWz.
  const Vector gram_beta = stats.xtwx * solved->beta;
  const double rss = stats.ztwz - 2.0 * solved->beta.dot(stats.xtwz) + solved->beta.dot(gram_beta);
  return WorkingSolution{std::move(solved->beta), std::move(solved->lower), rss};
}

Expected<ValueAndGradient> working_reml_score(const WorkingModel& model, const Vector& rho) {
  auto solution = solve_working_model(model, rho);
  if (!solution) {
    return std::unexpected(std::move(solution.error()));
  }
  const auto m = static_cast<Eigen::Index>(model.penalties.size());
  const RowMatrix inverse = inverse_from_cholesky(solution->chol_factor);
  Vector lambda(m);
  Vector quadratic(m);  // b_j = β̂ᵀS_jβ̂
  Vector traces(m);     // t_j = tr(A⁻¹S_j)
  double penalised_rss = solution->rss;
  for (Eigen::Index j = 0; j < m; ++j) {
    const RowMatrix& penalty = model.penalties[static_cast<std::size_t>(j)];
    lambda(j) = std::exp(rho(j));
    const Vector penalised_beta = penalty * solution->beta;
    quadratic(j) = solution->beta.dot(penalised_beta);
    traces(j) = trace_of_product(inverse, penalty);
    penalised_rss += lambda(j) * quadratic(j);
  }
  const double n = static_cast<double>(model.stats.n);
  const double null_dim = static_cast<double>(model.null_space_dim);
  double phi = 1.0;
  double saturated = 0.0;
  if (model.profiled_scale) {
    double edf = static_cast<double>(solution->beta.size());
    for (Eigen::Index j = 0; j < m; ++j) {
      edf -= lambda(j) * traces(j);
    }
    if (solution->rss <= 0.0 || penalised_rss <= 0.0 || n <= edf || n - null_dim <= 0.0) {
      return ValueAndGradient{degenerate_score, Vector::Zero(m)};
    }
    phi = std::max(penalised_rss / std::max(n - null_dim, 1.0), scale_floor);
    saturated = -(n / 2.0) * std::log(2.0 * std::numbers::pi * phi);
  }
  const PenaltyLogDet::Value penalty_log_det = model.penalty_logdet.evaluate(rho);
  const double log_two_pi_phi = std::log(2.0 * std::numbers::pi * phi);
  const double value = 0.5 * cholesky_log_det(solution->chol_factor) + penalised_rss / (2.0 * phi) -
                       (null_dim / 2.0) * log_two_pi_phi - 0.5 * penalty_log_det.log_det -
                       saturated;
  Vector gradient(m);
  for (Eigen::Index j = 0; j < m; ++j) {
    gradient(j) = 0.5 * lambda(j) * traces(j) + lambda(j) * quadratic(j) / (2.0 * phi) -
                  0.5 * penalty_log_det.derivative(j);
  }
  return ValueAndGradient{value, std::move(gradient)};
}

Expected<OuterResult> choose_working_rho(const WorkingModel& model, const Vector& rho0) {
  // The search's stopping tests are relative to |V|. Measured from V(ρ₀) they become nearly
  // absolute, so ρ̂ is found to the precision that p × p evaluations afford; the fits of the
  // same rows summed in different blocks then agree to rounding, not to the tolerance.
  auto start = working_reml_score(model, rho0);
  if (!start) {
    return std::unexpected(std::move(start.error()));
  }
  const double origin = start->value == degenerate_score ? 0.0 : start->value;
  const GradientFunction gradient = [&model, origin](const Vector& rho) {
    auto score = working_reml_score(model, rho);
    if (score) {
      score->value -= origin;
    }
    return score;
  };
  auto search = outer_newton(
      [&gradient](const Vector& rho) {
        return score_with_central_hessian(gradient, rho, hessian_step);
      },
      rho0);
  if (search) {
    search->value += origin;
    // A line search that cannot improve any more ends the search; judged on the shifted
    // value its gradient test would be stricter than the search's own rule on V itself.
    search->converged =
        search->converged ||
        search->grad_norm < stalled_gradient_factor * (std::abs(search->value) + 1.0);
  }
  return search;
}

}  // namespace krelm
