// Closed-form Gaussian fit: per ρ only p × p work plus one product Xβ and the RSS.
#include "closed_form.hpp"

#include <utility>

#include "../design/design.hpp"
#include "../products.hpp"
#include "../work_counters.hpp"
#include "offset.hpp"
#include "penalised_solve.hpp"

namespace krelm {

// With an offset, the Gram cross-product is taken against y − o, and that difference is kept in
// the result so a ScoreOnly fit can reuse it for the RSS.
GaussianGram make_gaussian_gram(const InnerData& data) {
  std::optional<Vector> y_minus_offset = response_less_offset(data.y, data.offset);
  const Vector& response = y_minus_offset ? *y_minus_offset : data.y;
  Vector xtwy = weighted_cross_product(data.x, data.prior_weights, as_span(response));
  return {weighted_gram(data.x, data.prior_weights), std::move(xtwy), std::move(y_minus_offset)};
}

Expected<InnerFit> closed_form_fit(const InnerData& data, const GaussianGram& gram,
                                   const Vector& rho, ClosedFormOutput output) {
  // This counts as one inner fit of one iteration, since the solve is direct.
  count(work_counters().inner_fits);
  count(work_counters().inner_iterations);
  const RowMatrix penalised = gram.xtwx + penalty_sum(data.penalties, rho);
  auto solved = penalised_cholesky_solve(penalised, gram.xtwy);
  if (!solved) {
    return std::unexpected(std::move(solved.error()));
  }
  InnerFit fit;
  fit.beta = std::move(solved->beta);
  const auto n = data.y.size();
  double rss = 0.0;
  // Since y − (Xβ + o) = (y − o) − Xβ, the RSS comes from the stored y − o without forming μ.
  if (output == ClosedFormOutput::ScoreOnly) {
    const Vector& response = gram.y_minus_offset ? *gram.y_minus_offset : data.y;
    rss = weighted_residual_sum_of_squares(data.x, fit.beta, response, data.prior_weights);
  } else {
    fit.mu = design_times(data.x, fit.beta);
    add_offset(data.offset, fit.mu);
    fit.eta = fit.mu;
    // The working weights are the prior weights themselves (all ones without them), and each
    // squared residual is scaled by its weight.
    if (!data.prior_weights.empty()) {
      fit.working_weights = Eigen::Map<const Vector>(data.prior_weights.data(), n);
      for (Eigen::Index i = 0; i < n; ++i) {
        const double residual = data.y(i) - fit.mu(i);
        rss += fit.working_weights(i) * residual * residual;
      }
    } else {
      fit.working_weights = Vector::Ones(n);
      for (Eigen::Index i = 0; i < n; ++i) {
        const double residual = data.y(i) - fit.mu(i);
        rss += residual * residual;
      }
    }
    // Under the identity link the working response η + (y − μ) reduces to y.
    fit.working_response = data.y;
  }
  // The Cholesky factor of XᵀWX + S_λ is handed on, and deviance and Pearson are both the weighted
  // RSS.
  fit.chol_factor = std::move(solved->lower);
  fit.deviance = rss;
  fit.pearson = rss;
  fit.n = static_cast<std::size_t>(data.x.rows());
  fit.p = static_cast<std::size_t>(data.x.cols());
  fit.n_iter = 1;
  fit.converged = true;
  return fit;
}

}  // namespace krelm
