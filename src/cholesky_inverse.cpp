// Inverse and traces through a Cholesky factor.
#include "cholesky_inverse.hpp"

#include <cmath>
#include <utility>

#include "linalg.hpp"

namespace krelm {

RowMatrix inverse_from_cholesky(const RowMatrix& lower) {
  return *inverse_from_cholesky(lower, nullptr);  // without a hook nothing can stop it
}

Expected<RowMatrix> inverse_from_cholesky(const RowMatrix& lower, const IterationHook* stop) {
  // Column i of A⁻¹ solves A·x = e_i with the same arithmetic as any other solve, so that
  // every trace and covariance agrees to the bit with a solve against the same factor.
  RowMatrix inverse = RowMatrix::Identity(lower.rows(), lower.rows());
  if (auto solved = cholesky_solve_columns_in_place(lower, inverse, stop); !solved) {
    return std::unexpected(std::move(solved.error()));
  }
  return inverse;
}

double cholesky_log_det(const RowMatrix& lower) {
  double sum = 0.0;
  for (Eigen::Index i = 0; i < lower.rows(); ++i) {
    sum += std::log(lower(i, i));
  }
  return 2.0 * sum;
}

double trace_of_product(const RowMatrix& inverse, const RowMatrix& matrix) {
  return inverse.cwiseProduct(matrix).sum();
}

Expected<double> trace_with_inverse(const RowMatrix& lower, const RowMatrix& matrix,
                                    const IterationHook* stop) {
  auto inverse = inverse_from_cholesky(lower, stop);
  if (!inverse) {
    return std::unexpected(std::move(inverse.error()));
  }
  return trace_of_product(*inverse, matrix);
}

}  // namespace krelm
