// Post-fit inference (see the header).
#include "post_fit.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "../cholesky_inverse.hpp"
#include "../products.hpp"

namespace krelm {

Expected<double> edf_total(const RowMatrix& x, const Vector& working_weights,
                           const RowMatrix& inverse, const IterationHook* stop) {
  // Errors from forming XᵀWX, such as a stop request through `stop`, are passed back unchanged,
  // and no trace is taken.
  auto gram = weighted_gram(x, as_span(working_weights), stop);
  if (!gram) {
    return std::unexpected(std::move(gram.error()));
  }
  // The total effective degrees of freedom is the trace of A⁻¹ times the weighted Gram matrix just
  // formed.
  return trace_of_product(inverse, *gram);
}

Vector edf_per_penalty(const std::vector<RowMatrix>& penalties, const Vector& rho,
                       const RowMatrix& inverse) {
  Vector edf(static_cast<Eigen::Index>(penalties.size()));
  for (std::size_t j = 0; j < penalties.size(); ++j) {
    const RowMatrix& penalty = penalties[j];
    // c_j counts the rows of S_j that hold any entry that is not exactly zero. For example, a 3 ×
    // 3 penalty whose last row is all zeros gives c_j = 2.
    double penalised_rows = 0.0;
    for (Eigen::Index r = 0; r < penalty.rows(); ++r) {
      // A NaN entry compares unequal to zero, so it counts.
      penalised_rows += (penalty.row(r).array() != 0.0).any() ? 1.0 : 0.0;
    }
    const auto index = static_cast<Eigen::Index>(j);
    // rho holds log smoothing parameters, so λ_j = exp(rho_j). rho must have at least as many
    // entries as there are penalties.
    edf(index) = penalised_rows - std::exp(rho(index)) * trace_of_product(inverse, penalty);
  }
  return edf;
}

double gaussian_scale(double deviance, const std::vector<RowMatrix>& penalties, const Vector& rho,
                      const Vector& beta, double n, double null_space_dim) {
  double penalised = deviance;
  for (std::size_t j = 0; j < penalties.size(); ++j) {
    // Each term adds λ_j·β̂ᵀS_jβ̂ to the deviance to give the penalised deviance.
    penalised += std::exp(rho(static_cast<Eigen::Index>(j))) * beta.dot(penalties[j] * beta);
  }
  const double residual_dof = n - null_space_dim;
  // With no residual degrees of freedom left, for example n = 5 and M_p = 5, the scale is NaN
  // instead of infinite or negative.
  if (residual_dof <= 0.0) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return penalised / residual_dof;
}

RowMatrix posterior_covariance(RowMatrix inverse, double scale) {
  // A scale of exactly 1 skips the multiply. A NaN scale also returns A⁻¹ unscaled, so the
  // covariance never becomes all NaN.
  if (scale - 1.0 == 0.0 || std::isnan(scale)) {
    return inverse;
  }
  inverse *= scale;
  return inverse;
}

}  // namespace krelm
