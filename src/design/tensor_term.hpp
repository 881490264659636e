// The tensor-product term of two cubic regression spline margins: row-wise product basis,
// one penalty per margin direction, sum-to-zero centring. It only exists inside additive
// designs.
#pragma once

#include <cstddef>

#include "../basis/cr_basis.hpp"
#include "../error.hpp"
#include "../matrix.hpp"
#include "../stop_request.hpp"
#include "predictor.hpp"

namespace krelm {

/// One centred tensor term, K = k_a·k_b.
struct TensorTerm {
  RowMatrix basis;            ///< X_te = T·Z, n × (K−1)
  RowMatrix penalty_a;        ///< Zᵀ·(S̃_a ⊗ I_{k_b})·Z, (K−1) × (K−1)
  RowMatrix penalty_b;        ///< Zᵀ·(I_{k_a} ⊗ S̃_b)·Z, (K−1) × (K−1)
  TensorPredictor predictor;  ///< identity xp_a, xp_b
};

/// S divided by its largest eigenvalue (unchanged when that is ≤ 0), so margins of any units
/// get comparable penalties. Error: Linalg "eigh failed in tensor penalty rescale: {detail}".
[[nodiscard]] Expected<RowMatrix> rescale_margin_penalty(const RowMatrix& penalty);

/// n × (a·b) row-wise Kronecker product: entry (r, i·b + j) = A[r][i]·B[r][j], so A's index is
/// the slow one. A and B must have the same rows.
[[nodiscard]] RowMatrix row_tensor_product(const RowMatrix& a, const RowMatrix& b);

/// Both cr margins of a tensor term: knots placed, penalties rescaled.
struct TensorMargins {
  CrBasis a;
  CrBasis b;
  RowMatrix penalty_a;  ///< S̃_a, k_a × k_a
  RowMatrix penalty_b;  ///< S̃_b, k_b × k_b
};

/// The margins of the tensor term of columns col_a and col_b from those columns' values
/// (all rows, or their distinct values). Errors: InvalidParameter "Tensor term must have
/// distinct margin columns (got col_a == col_b == {col})"; knot-placement errors of margin a,
/// then of margin b; those of rescale_margin_penalty.
[[nodiscard]] Expected<TensorMargins> place_tensor_margins(const VectorRef& values_a,
                                                           const VectorRef& values_b,
                                                           std::size_t col_a, std::size_t col_b,
                                                           std::size_t k_a, std::size_t k_b);

/// The margins of stored knots (a plan learnt from the data before). Errors: those of
/// rescale_margin_penalty.
[[nodiscard]] Expected<TensorMargins> margins_of_bases(CrBasis a, CrBasis b);

/// The margins of stored knots, as margins_of_bases of the cr bases of `knots_a` and
/// `knots_b`. Errors: those of CrBasis::from_knots (margin a first), then
/// rescale_margin_penalty.
[[nodiscard]] Expected<TensorMargins> margins_from_knots(const Vector& knots_a,
                                                         const Vector& knots_b);

/// The predictor of a tensor term over `margins` with centring Z.
[[nodiscard]] TensorPredictor tensor_predictor(std::uint64_t col_a, std::uint64_t col_b,
                                               const TensorMargins& margins, RowMatrix centring);

/// The centring and penalties of a tensor term, fixed by the column sums of its raw product
/// basis (so rows summed block by block give the same term).
struct CentredTensor {
  RowMatrix centring;  ///< Z, K × (K−1)
  RowMatrix penalty_a;
  RowMatrix penalty_b;
};
/// Error: Interrupted, from `stop` asked inside the K³ congruences.
[[nodiscard]] Expected<CentredTensor> centre_tensor(const TensorMargins& margins,
                                                    const Vector& product_column_sums,
                                                    const IterationHook* stop);

/// The margin centrings and penalties of a tensor interaction, fixed by the column sums of
/// each raw margin basis.
struct CentredInteraction {
  RowMatrix centring_a;  ///< Z_a, k_a × (k_a − 1)
  RowMatrix centring_b;  ///< Z_b, k_b × (k_b − 1)
  RowMatrix penalty_a;
  RowMatrix penalty_b;
};
[[nodiscard]] CentredInteraction centre_interaction(const TensorMargins& margins,
                                                    const Vector& column_sums_a,
                                                    const Vector& column_sums_b);

/// The centred tensor term of columns col_a and col_b of x (both < d is the caller's duty).
/// Errors: InvalidParameter "Tensor term must have distinct margin columns (got col_a == col_b
/// == {col})"; knot-placement errors of margin a, then of margin b; those of
/// rescale_margin_penalty; Interrupted, from `stop` asked inside the products.
[[nodiscard]] Expected<TensorTerm> build_tensor_term(const MatrixRef& x, std::size_t col_a,
                                                     std::size_t col_b, std::size_t k_a,
                                                     std::size_t k_b,
                                                     const IterationHook* stop = nullptr);

/// One tensor interaction term, W = (k_a − 1)·(k_b − 1).
struct TensorInteractionTerm {
  RowMatrix basis;                       ///< (A·Z_a) ⊙ (B·Z_b), n × W
  RowMatrix penalty_a;                   ///< (Z_aᵀ·S̃_a·Z_a) ⊗ I_{k_b−1}
  RowMatrix penalty_b;                   ///< I_{k_a−1} ⊗ (Z_bᵀ·S̃_b·Z_b)
  TensorInteractionPredictor predictor;  ///< the knots and both margin centrings
};

/// The tensor interaction of columns col_a and col_b: each margin is centred before the
/// product, so the term holds neither main effect and nests inside the full tensor term.
/// Errors: as build_tensor_term.
[[nodiscard]] Expected<TensorInteractionTerm> build_tensor_interaction_term(
    const MatrixRef& x, std::size_t col_a, std::size_t col_b, std::size_t k_a, std::size_t k_b,
    const IterationHook* stop = nullptr);

}  // namespace krelm
