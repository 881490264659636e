// LAPACK wrappers. Our buffers are row-major, so LAPACK sees the transpose: for a
// symmetric matrix we ask for the opposite triangle, for a general solve we pass 'T'.
#include "linalg.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "lapack.hpp"

namespace krelm {

std::string lapack_failure_text(int info) {
  if (info > 0) {
    return "Computational failure in LAPACK subroutine: return_code = " + std::to_string(info);
  }
  return "Invalid value for LAPACK subroutine " + std::to_string(-info) + "-th argument";
}

Expected<void> factor_cholesky_in_place(RowMatrix& matrix) {
  const char upper = 'U';  // LAPACK reads our row-major buffer transposed: its 'U' is our lower
  const int order = static_cast<int>(matrix.rows());
  const int leading_dimension = std::max(1, order);
  int info = 0;
  if (order > 0) {
    dpotrf_(&upper, &order, matrix.data(), &leading_dimension, &info);
  }
  if (info != 0) {
    return std::unexpected(linalg_error(lapack_failure_text(info)));
  }
  matrix.triangularView<Eigen::StrictlyUpper>().setZero();
  return {};
}

double largest_abs_diagonal_or_one(const RowMatrix& matrix) {
  double largest = 1.0;
  for (Eigen::Index i = 0; i < matrix.rows(); ++i) {
    const double entry = std::abs(matrix(i, i));
    if (entry > largest) {  // a NaN never wins
      largest = entry;
    }
  }
  return largest;
}

namespace {

// L·Lᵀ·x = b by forward then back substitution, summed in index order. The order is kept
// on purpose: the smoothing-parameter search turns rounding-level changes in the score into
// visible moves of its stopping point, so a reordered solve (LAPACK's blocked kernels
// included) would change fitted numbers. `upper` is Lᵀ, so both passes read rows.
void substitute_in_place(const RowMatrix& lower, const RowMatrix& upper, Eigen::Ref<Vector> rhs) {
  const Eigen::Index order = lower.rows();
  for (Eigen::Index i = 0; i < order; ++i) {
    double sum = rhs(i);
    for (Eigen::Index j = 0; j < i; ++j) {
      sum -= lower(i, j) * rhs(j);
    }
    rhs(i) = sum / lower(i, i);
  }
  for (Eigen::Index i = order - 1; i >= 0; --i) {
    double sum = rhs(i);
    for (Eigen::Index j = i + 1; j < order; ++j) {
      sum -= upper(i, j) * rhs(j);
    }
    rhs(i) = sum / lower(i, i);
  }
}

}  // namespace

// NOLINTNEXTLINE(performance-unnecessary-value-param): a Ref is a view; the solve writes through it
void cholesky_solve_in_place(const RowMatrix& lower, Eigen::Ref<Vector> rhs) {
  substitute_in_place(lower, lower.transpose(), rhs);
}

void cholesky_solve_columns_in_place(const RowMatrix& lower, RowMatrix& rhs) {
  // Without a hook nothing can stop the solve.
  static_cast<void>(cholesky_solve_columns_in_place(lower, rhs, nullptr));
}

Expected<void> cholesky_solve_columns_in_place(const RowMatrix& lower, RowMatrix& rhs,
                                               const IterationHook* stop) {
  const RowMatrix upper = lower.transpose();  // once for every column
  Vector column(rhs.rows());
  StopPoller poller(stop);
  const auto column_work = static_cast<double>(lower.rows()) * static_cast<double>(lower.rows());
  for (Eigen::Index c = 0; c < rhs.cols(); ++c) {
    if (poller.stop_after(column_work)) {
      return std::unexpected(interrupted());
    }
    column = rhs.col(c);
    substitute_in_place(lower, upper, column);
    rhs.col(c) = column;
  }
  return {};
}

Expected<SymmetricEigen> symmetric_eigen(const RowMatrix& matrix) {
  const int order = static_cast<int>(matrix.rows());
  SymmetricEigen result{Vector(order), RowMatrix(order, order)};
  if (order == 0) {
    return result;
  }
  // LAPACK overwrites its input with eigenvectors stored column by column; in our
  // row-major buffer they appear as rows, so the result is transposed at the end.
  RowMatrix work_matrix = matrix;
  const char jobz = 'V';
  const char lower = 'L';  // LAPACK's 'L' on the transposed buffer is our upper triangle
  const int leading_dimension = order;
  int info = 0;
  double optimal_work = 0.0;
  const int query = -1;
  dsyev_(&jobz, &lower, &order, work_matrix.data(), &leading_dimension, result.values.data(),
         &optimal_work, &query, &info);
  if (info != 0) {
    return std::unexpected(linalg_error(lapack_failure_text(info)));
  }
  const int work_size = std::max(1, static_cast<int>(optimal_work));
  std::vector<double> workspace(static_cast<std::size_t>(work_size));
  dsyev_(&jobz, &lower, &order, work_matrix.data(), &leading_dimension, result.values.data(),
         workspace.data(), &work_size, &info);
  if (info != 0) {
    return std::unexpected(linalg_error(lapack_failure_text(info)));
  }
  result.vectors = work_matrix.transpose();
  return result;
}

namespace {

// The bounds of dsyev's scaling of a matrix whose entries are all very small or very large:
// √(smlnum) and √(1/smlnum) with smlnum = safe minimum / precision = 2⁻¹⁰²² / 2⁻⁵² = 2⁻⁹⁷⁰.
const double eigen_scaling_floor = std::ldexp(1.0, -485);
const double eigen_scaling_ceiling = std::ldexp(1.0, 485);

// Largest |a_ij| over the triangle LAPACK reads (our upper one), a NaN winning as in dlansy.
double largest_abs_upper_entry(const RowMatrix& matrix) {
  double largest = 0.0;
  for (Eigen::Index r = 0; r < matrix.rows(); ++r) {
    for (Eigen::Index c = r; c < matrix.cols(); ++c) {
      const double entry = std::abs(matrix(r, c));
      if (largest < entry || std::isnan(entry)) {
        largest = entry;
      }
    }
  }
  return largest;
}

}  // namespace

Expected<Vector> symmetric_eigenvalues(const RowMatrix& matrix) {
  const int order = static_cast<int>(matrix.rows());
  Vector values(order);
  if (order <= 1) {
    values = matrix.diagonal();
    return values;
  }
  // dsyev without its vectors would finish with dsterf, whose root-free sweeps round
  // differently; to keep symmetric_eigen's values exactly, this repeats its steps: the same
  // scaling, dsytrd with the same blocking, and dsteqr's sweeps with compz = 'N'.
  const double largest = largest_abs_upper_entry(matrix);
  double scaling = 1.0;
  if (largest > 0.0 && largest < eigen_scaling_floor) {
    scaling = eigen_scaling_floor / largest;
  } else if (largest > eigen_scaling_ceiling) {
    scaling = eigen_scaling_ceiling / largest;
  }
  RowMatrix work_matrix = scaling == 1.0 ? matrix : RowMatrix(matrix * scaling);
  const char lower = 'L';  // LAPACK's 'L' on the transposed buffer is our upper triangle
  const int leading_dimension = order;
  Vector off_diagonal(order - 1);
  Vector reflector_scales(order - 1);
  int info = 0;
  double optimal_work = 0.0;
  const int query = -1;
  dsytrd_(&lower, &order, work_matrix.data(), &leading_dimension, values.data(),
          off_diagonal.data(), reflector_scales.data(), &optimal_work, &query, &info);
  if (info != 0) {
    return std::unexpected(linalg_error(lapack_failure_text(info)));
  }
  const int work_size = std::max(1, static_cast<int>(optimal_work));
  std::vector<double> workspace(static_cast<std::size_t>(work_size));
  dsytrd_(&lower, &order, work_matrix.data(), &leading_dimension, values.data(),
          off_diagonal.data(), reflector_scales.data(), workspace.data(), &work_size, &info);
  if (info != 0) {
    return std::unexpected(linalg_error(lapack_failure_text(info)));
  }
  const char values_only = 'N';
  const int unused_leading_dimension = 1;
  dsteqr_(&values_only, &order, values.data(), off_diagonal.data(), nullptr,
          &unused_leading_dimension, nullptr, &info);
  if (info != 0) {
    return std::unexpected(linalg_error(lapack_failure_text(info)));
  }
  if (scaling != 1.0) {
    values *= 1.0 / scaling;
  }
  return values;
}

Expected<Vector> lu_solve(const RowMatrix& matrix, const Vector& rhs) {
  const int order = static_cast<int>(matrix.rows());
  if (order == 0) {
    return Vector(0);
  }
  RowMatrix factors = matrix;
  std::vector<int> pivots(static_cast<std::size_t>(order));
  const int leading_dimension = order;
  int info = 0;
  dgetrf_(&order, &order, factors.data(), &leading_dimension, pivots.data(), &info);
  if (info != 0) {
    return std::unexpected(linalg_error(lapack_failure_text(info)));
  }
  Vector solution = rhs;
  const char transposed = 'T';  // LAPACK factored Aᵀ (our row-major buffer)
  const int one_rhs = 1;
  dgetrs_(&transposed, &order, &one_rhs, factors.data(), &leading_dimension, pivots.data(),
          solution.data(), &leading_dimension, &info);
  if (info != 0) {
    return std::unexpected(linalg_error(lapack_failure_text(info)));
  }
  return solution;
}

}  // namespace krelm
