// Working-model REML: the Gaussian restricted likelihood on (XᵀWX, XᵀWz, zᵀWz).
#include "working_reml.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "../../cholesky_inverse.hpp"
#include "../../design/design.hpp"
#include "../../inner/penalised_solve.hpp"
#include "../../score/envelope.hpp"
#include "../../score/laplace.hpp"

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
  // The working model's deviance is its weighted RSS; the Laplace kernel is then exact REML.
  auto laplace = laplace_terms_from(model.penalties, model.penalty_logdet, solution->beta,
                                    solution->chol_factor, cholesky_log_det(solution->chol_factor),
                                    solution->rss, rho, nullptr);
  if (!laplace) {
    return std::unexpected(std::move(laplace.error()));
  }
  const LaplaceTerms& terms = *laplace;
  const auto n = static_cast<double>(model.stats.n);
  const auto null_dim = static_cast<double>(model.null_space_dim);
  double phi = model.known_scale;
  double saturated = 0.0;
  if (model.profiled_scale) {
    auto edf = static_cast<double>(solution->beta.size());
    for (Eigen::Index j = 0; j < terms.lambda.size(); ++j) {
      edf -= terms.lambda(j) * terms.traces(j);
    }
    if (solution->rss <= 0.0 || terms.penalised_deviance <= 0.0 || n <= edf ||
        n - null_dim <= 0.0) {
      return ValueAndGradient{degenerate_score, Vector::Zero(terms.lambda.size())};
    }
    phi = std::max(terms.penalised_deviance / std::max(n - null_dim, 1.0), scale_floor);
    saturated = -(n / 2.0) * std::log(2.0 * std::numbers::pi * phi);
  }
  return laplace_score(terms, phi, null_dim, saturated);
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
