// Penalised Cholesky solve: factor A itself first so a matrix that is not numerically
// positive definite is rejected even if its ridged copy would factor.
#include "penalised_solve.hpp"

#include "../linalg.hpp"

namespace krelm {

Expected<RowMatrix> ridged_cholesky(RowMatrix matrix, double ridge_factor) {
  const double ridge = ridge_factor * largest_abs_diagonal_or_one(matrix);
  matrix.diagonal().array() += ridge;
  return factor_cholesky(std::move(matrix));
}

Expected<RowMatrix> factor_cholesky(RowMatrix matrix) {
  if (auto factored = factor_cholesky_in_place(matrix); !factored) {
    return std::unexpected(std::move(factored.error()));
  }
  return matrix;
}

Expected<CholeskySolution> penalised_cholesky_solve(const RowMatrix& matrix, const Vector& rhs) {
  // Both factors are needed: the unridged one is returned (its log determinant is the
  // score's) and must exist, the ridged one defines β.
  RowMatrix lower = matrix;
  if (auto factored = factor_cholesky_in_place(lower); !factored) {
    return std::unexpected(cholesky_failed(factored.error()));
  }
  auto ridged = ridged_cholesky(matrix, solve_ridge_factor);
  if (!ridged) {
    return std::unexpected(cholesky_failed(ridged.error()));
  }
  Vector beta = rhs;
  cholesky_solve_in_place(*ridged, beta);
  return CholeskySolution{std::move(lower), std::move(beta)};
}

KrelmError cholesky_failed(const KrelmError& lapack_error) {
  return singular_system("Cholesky failed: " + error_message(lapack_error));
}

}  // namespace krelm
