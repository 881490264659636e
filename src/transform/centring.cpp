// Penalty scaling and the Householder null-space basis of the sum-to-zero constraint.
#include "centring.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "../blocked_product.hpp"
#include "../internal_fault.hpp"

namespace krelm {

namespace {

// Below this norm the constraint vector is treated as zero (machine epsilon, 2⁻⁵²).
constexpr double zero_constraint_norm = std::numeric_limits<double>::epsilon();

}  // namespace

// For example, rows [1, −2] and [0.5, 0.5] have absolute sums 3 and 1, giving 3; a matrix with no
// rows gives 0.
double largest_abs_row_sum(const RowMatrix& matrix) {
  double largest = 0.0;
  for (Eigen::Index r = 0; r < matrix.rows(); ++r) {
    double row_sum = 0.0;
    for (Eigen::Index c = 0; c < matrix.cols(); ++c) {
      row_sum += std::abs(matrix(r, c));
    }
    largest = std::max(largest, row_sum);
  }
  return largest;
}

RowMatrix scale_penalty(const RowMatrix& raw_basis, const RowMatrix& penalty) {
  return scale_penalty_by_norm(largest_abs_row_sum(raw_basis), penalty);
}

RowMatrix scale_penalty_by_norm(double basis_norm, const RowMatrix& penalty) {
  const double penalty_norm = largest_abs_row_sum(penalty);
  // For example, a basis norm of 2 and a penalty norm of 8 give φ = 4 / 8 = 0.5; an all-zero
  // penalty keeps φ = 1 and avoids dividing by zero.
  const double factor = penalty_norm > 0.0 ? basis_norm * basis_norm / penalty_norm : 1.0;
  return factor * penalty;
}

Vector column_sums(const RowMatrix& matrix) {
  Vector sums = Vector::Zero(matrix.cols());
  for (Eigen::Index r = 0; r < matrix.rows(); ++r) {
    for (Eigen::Index c = 0; c < matrix.cols(); ++c) {
      sums(c) += matrix(r, c);
    }
  }
  return sums;
}

RowMatrix centring_from_constraint(const Vector& g) {
  const Eigen::Index size = g.size();
  // An empty g would ask for a K × (K−1) matrix with −1 columns.
  if (size < 1) {
    internal_fault("centring_from_constraint: the constraint vector is empty");
  }
  double squared_norm = 0.0;
  for (Eigen::Index i = 0; i < size; ++i) {
    squared_norm += g(i) * g(i);
  }
  const double norm = std::sqrt(squared_norm);
  RowMatrix centring = RowMatrix::Zero(size, size - 1);
  // A g this small sets no usable direction, so Z keeps the first K−1 axes and drops the last.
  if (norm < zero_constraint_norm) {
    centring.topRows(size - 1).setIdentity();
    return centring;
  }
  // v = g + sign(g_0)·‖g‖·e_0 (sign chosen against cancellation); H = I − w·v·vᵀ maps g onto
  // the first axis, so its other columns span gᵀβ = 0.
  Vector v = g;
  // Adding ‖g‖ with g_0's sign keeps |v_0| ≥ ‖g‖ ≥ epsilon, so vᵀv below is never zero.
  v(0) = g(0) >= 0.0 ? g(0) + norm : g(0) - norm;
  double v_squared = 0.0;
  for (Eigen::Index i = 0; i < size; ++i) {
    v_squared += v(i) * v(i);
  }
  const double w = 2.0 / v_squared;
  // Only columns 1 … K−1 of H are formed, with centring(r, c) = H(r, c+1). For g = (3, 4): ‖g‖ =
  // 5, v = (8, 4), w = 2/80; this gives Z = (−0.8, 0.6), and gᵀZ = −2.4 + 2.4 = 0.
  for (Eigen::Index r = 0; r < size; ++r) {
    for (Eigen::Index c = 0; c < size - 1; ++c) {
      const double identity = r == c + 1 ? 1.0 : 0.0;
      centring(r, c) = identity - (v(r) * w) * v(c + 1);
    }
  }
  return centring;
}

Expected<ConstrainedSmooth> constrain_smooth(const RowMatrix& raw_basis,
                                             const RowMatrix& raw_penalty, Centring centring_kind,
                                             const IterationHook* stop) {
  // The column sums are formed only when centring; otherwise an empty vector is passed, which
  // constrain_penalty does not read.
  const Vector sums = centring_kind == Centring::SumToZero ? column_sums(raw_basis) : Vector();
  auto constrained =
      constrain_penalty(largest_abs_row_sum(raw_basis), sums, raw_penalty, centring_kind, stop);
  if (!constrained) {
    return std::unexpected(std::move(constrained.error()));
  }
  // The basis is multiplied only after the penalty is constrained, and an interruption in either
  // product returns its error.
  auto centred_basis = product_asking(raw_basis, constrained->centring, stop);
  if (!centred_basis) {
    return std::unexpected(std::move(centred_basis.error()));
  }
  return ConstrainedSmooth{std::move(constrained->centring), *std::move(centred_basis),
                           std::move(constrained->penalty)};
}

Expected<ConstrainedPenalty> constrain_penalty(double raw_basis_norm, const Vector& raw_column_sums,
                                               const RowMatrix& raw_penalty, Centring centring_kind,
                                               const IterationHook* stop) {
  const RowMatrix scaled_penalty = scale_penalty_by_norm(raw_basis_norm, raw_penalty);
  // When uncentred, Z is the K × K identity taken from the penalty's shape, so the penalty below
  // is just φ·S.
  RowMatrix centring = centring_kind == Centring::SumToZero
                           ? centring_from_constraint(raw_column_sums)
                           : RowMatrix::Identity(raw_penalty.rows(), raw_penalty.cols());
  // The product Zᵀ(φS)Z is formed from the scaled penalty, so scaling precedes centring, as
  // constrain_smooth's header requires.
  auto centred_penalty = congruence_asking(centring, scaled_penalty, stop);
  if (!centred_penalty) {
    return std::unexpected(std::move(centred_penalty.error()));
  }
  return ConstrainedPenalty{std::move(centring), *std::move(centred_penalty)};
}

}  // namespace krelm
