// The Laplace-score kernel (see the header).
#include "laplace.hpp"

#include <cmath>
#include <numbers>

#include "../cholesky_inverse.hpp"

namespace krelm {

double log_det_of(const InnerFit& fit) {
  if (fit.log_det) {
    return *fit.log_det;
  }
  return cholesky_log_det(fit.chol_factor);
}

Expected<LaplaceTerms> laplace_terms(const ScoreContext& context, const InnerFit& fit,
                                     const Vector& rho) {
  return laplace_terms_from(context.penalties, context.penalty_logdet, fit.beta, fit.chol_factor,
                            log_det_of(fit), fit.deviance, rho, context.stop);
}

Expected<LaplaceTerms> laplace_terms_from(const std::vector<RowMatrix>& penalties,
                                          const PenaltyLogDet& penalty_logdet, const Vector& beta,
                                          const RowMatrix& chol_factor, double log_det,
                                          double deviance, const Vector& rho,
                                          const IterationHook* stop) {
  // Only the first m entries of rho are smoothing parameters, so a longer rho (for example one
  // that also carries shape components) is read through head(m) here.
  const auto m = static_cast<Eigen::Index>(penalties.size());
  // λ is filled before the loop because the penalised deviance below multiplies by it; quadratic
  // and traces start uninitialised and every entry is written in the first loop.
  LaplaceTerms terms{rho.head(m).unaryExpr([](double v) { return std::exp(v); }),
                     Vector(m),
                     Vector(m),
                     0.0,
                     0.0,
                     {}};
  // One A⁻¹ serves all m traces; if the stop hook interrupts, the error returns before any
  // per-penalty work.
  const auto inverse = inverse_from_cholesky(chol_factor, stop);
  if (!inverse) {
    return std::unexpected(inverse.error());
  }
  for (Eigen::Index j = 0; j < m; ++j) {
    const RowMatrix& penalty = penalties[static_cast<std::size_t>(j)];
    const Vector penalised_beta = penalty * beta;
    terms.quadratic(j) = beta.dot(penalised_beta);
    terms.traces(j) = trace_of_product(*inverse, penalty);
  }
  terms.log_det = log_det;
  // The full rho is passed because the penalty log determinant looks up each penalty's own ρ by
  // its position.
  terms.penalty = penalty_logdet.evaluate(rho);
  terms.penalised_deviance = deviance;
  // Dp adds each λ_j·b_j to D, e.g. D = 10, λ = 2, b = 3 gives Dp = 16.
  for (Eigen::Index j = 0; j < m; ++j) {
    terms.penalised_deviance += terms.lambda(j) * terms.quadratic(j);
  }
  return terms;
}

double laplace_value(double log_det, double penalised_deviance, double phi, double null_space_dim,
                     double penalty_log_det, double saturated) {
  // At φ = 1 the stored ln(2π) is used; otherwise, e.g. at φ = 2, the constant is ln(4π).
  const double log_two_pi_phi = phi == 1.0 ? ln_two_pi : std::log(2.0 * std::numbers::pi * phi);
  return 0.5 * log_det + penalised_deviance / (2.0 * phi) -
         (null_space_dim / 2.0) * log_two_pi_phi - 0.5 * penalty_log_det - saturated;
}

ValueAndGradient laplace_score(const LaplaceTerms& terms, double phi, double null_space_dim,
                               double saturated) {
  const double value = laplace_value(terms.log_det, terms.penalised_deviance, phi, null_space_dim,
                                     terms.penalty.log_det, saturated);
  const auto m = terms.lambda.size();
  Vector gradient(m);
  for (Eigen::Index j = 0; j < m; ++j) {
    // Worked example with λ = 1, t = 2, b = 4, φ = 2 and a penalty slope of 1: 1 + 1 − 0.5 = 1.5.
    gradient(j) = 0.5 * terms.lambda(j) * terms.traces(j) +
                  terms.lambda(j) * terms.quadratic(j) / (2.0 * phi) -
                  0.5 * terms.penalty.derivative(j);
  }
  return ValueAndGradient{value, std::move(gradient)};
}

}  // namespace krelm
