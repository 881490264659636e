// The sum-to-zero identifiability constraint of a smooth next to an intercept, and the
// penalty scaling applied before it. The basis itself lives in basis/cr_basis.
#pragma once

#include "../error.hpp"
#include "../matrix.hpp"
#include "../stop_request.hpp"

namespace krelm {

/// ‖X‖∞: the largest absolute row sum, each row summed in column order (0 for no rows).
[[nodiscard]] double largest_abs_row_sum(const RowMatrix& matrix);

/// φ·S with φ = ‖X_raw‖∞² / ‖S‖∞ (largest absolute row sums), or φ = 1 when ‖S‖∞ = 0, so that
/// the penalty is on the scale of XᵀX. Both norms are of the raw (uncentred) matrices.
[[nodiscard]] RowMatrix scale_penalty(const RowMatrix& raw_basis, const RowMatrix& penalty);

/// scale_penalty given ‖X_raw‖∞ itself, for a basis whose rows are never held together.
[[nodiscard]] RowMatrix scale_penalty_by_norm(double raw_basis_norm, const RowMatrix& penalty);

/// g with g_l = Σ_r X[r][l], summed in row order: the sum-to-zero constraint vector.
[[nodiscard]] Vector column_sums(const RowMatrix& matrix);

/// Z, K × (K−1) with orthonormal columns and gᵀZ = 0 (K = length of g ≥ 1): columns 1 … K−1
/// of the Householder reflector that maps g onto the first axis. A g of norm below machine
/// epsilon gives [I_{K−1}; 0ᵀ].
[[nodiscard]] RowMatrix centring_from_constraint(const Vector& g);

/// Whether a smooth is made orthogonal to the intercept. A varying-coefficient smooth is not:
/// its product with another covariate is identifiable as it is.
enum class Centring { SumToZero, None };

/// A one-dimensional smooth after scaling and centring.
struct ConstrainedSmooth {
  RowMatrix centring;  ///< Z, K × (K−1), or the K × K identity when uncentred
  RowMatrix basis;     ///< X_raw·Z
  RowMatrix penalty;   ///< Zᵀ·(φ·S)·Z
};

/// Scales the raw penalty (scale_penalty) and applies the sum-to-zero centring of the raw
/// basis's column sums, or none, asking `stop` inside the products (for a wide basis they take
/// seconds). Error: Interrupted.
[[nodiscard]] Expected<ConstrainedSmooth> constrain_smooth(const RowMatrix& raw_basis,
                                                           const RowMatrix& raw_penalty,
                                                           Centring centring,
                                                           const IterationHook* stop);

/// A smooth's centring and penalty, fixed by two summaries of its raw basis.
struct ConstrainedPenalty {
  RowMatrix centring;  ///< Z, K × (K−1), or the K × K identity when uncentred
  RowMatrix penalty;   ///< Zᵀ·(φ·S)·Z
};

/// What constrain_smooth does to the penalty, from ‖X_raw‖∞ and the raw column sums (read
/// only when centred), so that rows summarised block by block give the same smooth.
/// Error: Interrupted, from `stop` asked inside ZᵀSZ.
[[nodiscard]] Expected<ConstrainedPenalty> constrain_penalty(double raw_basis_norm,
                                                             const Vector& raw_column_sums,
                                                             const RowMatrix& raw_penalty,
                                                             Centring centring,
                                                             const IterationHook* stop);

}  // namespace krelm
