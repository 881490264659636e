// Inverse and traces through a Cholesky factor.
#include "cholesky_inverse.hpp"

#include <cmath>

#include "internal_fault.hpp"
#include "lapack.hpp"
#include "linalg.hpp"

namespace krelm {

RowMatrix inverse_from_cholesky(const RowMatrix& lower) {
  const int order = static_cast<int>(lower.rows());
  RowMatrix inverse = lower;
  if (order == 0) {
    return inverse;
  }
  // One dpotri on the factor: LAPACK's 'U' on our row-major buffer is our lower triangle,
  // which it overwrites with the lower triangle of A⁻¹.
  const char upper = 'U';
  int info = 0;
  dpotri_(&upper, &order, inverse.data(), &order, &info);
  if (info != 0) {
    // A factor from a successful dpotrf has a positive diagonal, so this is a bug.
    internal_fault("inverse_from_cholesky: dpotri failed: " + lapack_failure_text(info));
  }
  for (Eigen::Index row = 0; row < inverse.rows(); ++row) {
    for (Eigen::Index col = row + 1; col < inverse.cols(); ++col) {
      inverse(row, col) = inverse(col, row);
    }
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

double trace_with_inverse(const RowMatrix& lower, const RowMatrix& matrix) {
  return trace_of_product(inverse_from_cholesky(lower), matrix);
}

}  // namespace krelm
