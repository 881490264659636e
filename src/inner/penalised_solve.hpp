// The linear-algebra step shared by every inner fit: the penalised normal equations
// (XᵀWX + S_λ)·β = XᵀWz.
#pragma once

#include "../error.hpp"
#include "../matrix.hpp"

namespace krelm {

/// Ridge added to a penalised Hessian before the solve: 1e-12·max(1, max_i |A_ii|). The
/// floor 1 binds only for a Hessian of total weight below one; fits that a rescaled response
/// or rescaled weights would take there run in working units of order one (fit/units), so
/// the floor keeps the numbers of ordinary data without making the fit depend on units.
constexpr double solve_ridge_factor = 1e-12;

struct CholeskySolution {
  RowMatrix lower;  ///< factor of A exactly as given (no ridge)
  Vector beta;      ///< solution of (A + δI)·β = b
};

/// Factors A (which must be numerically positive definite: the unridged factor comes first)
/// and solves the ridged system. Error: SingularSystem "Cholesky failed: {lapack text}".
[[nodiscard]] Expected<CholeskySolution> penalised_cholesky_solve(const RowMatrix& matrix,
                                                                  const Vector& rhs);

/// Adds δ = factor·max(1, max_i |A_ii|) to the diagonal of `matrix` (taken by value: pass
/// an rvalue to reuse its storage) and factors it. Error: Linalg with the LAPACK text.
[[nodiscard]] Expected<RowMatrix> ridged_cholesky(RowMatrix matrix, double ridge_factor);

/// Factors `matrix` (taken by value) as it is, without a ridge. Error: Linalg.
[[nodiscard]] Expected<RowMatrix> factor_cholesky(RowMatrix matrix);

/// SingularSystem "Cholesky failed: {lapack text}", how every solver reports a failed
/// factorisation of its penalised Hessian.
[[nodiscard]] KrelmError cholesky_failed(const KrelmError& lapack_error);

}  // namespace krelm
