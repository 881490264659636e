// Builds the tensor-product term: margins, rescaled Kronecker-expanded penalties, centring.
#include "tensor_term.hpp"

#include <string>
#include <utility>

#include "../basis/cr_basis.hpp"
#include "../blocked_product.hpp"
#include "../internal_fault.hpp"
#include "../linalg.hpp"
#include "../transform/centring.hpp"

namespace krelm {

namespace {

// S̃_a ⊗ I_{k_b}: couples coefficients that differ only in their margin-a index.
RowMatrix expand_slow_margin(const RowMatrix& penalty_a, Eigen::Index k_b) {
  // Rows and columns follow the slow-margin layout of row_tensor_product, index i·k_b + j; for
  // example, with k_a = 2 and k_b = 3, entry (0, 1) of S̃_a is written at (0, 3), (1, 4) and (2,
  // 5).
  const Eigen::Index k_a = penalty_a.rows();
  RowMatrix expanded = RowMatrix::Zero(k_a * k_b, k_a * k_b);
  for (Eigen::Index i = 0; i < k_a; ++i) {
    for (Eigen::Index i_other = 0; i_other < k_a; ++i_other) {
      const double entry = penalty_a(i, i_other);
      // The matrix starts at zero, so skipping zero entries changes nothing in the result and only
      // saves k_b writes each.
      if (entry == 0.0) {
        continue;
      }
      for (Eigen::Index j = 0; j < k_b; ++j) {
        expanded(i * k_b + j, i_other * k_b + j) = entry;
      }
    }
  }
  return expanded;
}

// I_{k_a} ⊗ S̃_b: couples coefficients that differ only in their margin-b index.
RowMatrix expand_fast_margin(const RowMatrix& penalty_b, Eigen::Index k_a) {
  const Eigen::Index k_b = penalty_b.rows();
  RowMatrix expanded = RowMatrix::Zero(k_a * k_b, k_a * k_b);
  for (Eigen::Index i = 0; i < k_a; ++i) {
    // Each diagonal k_b × k_b block is S̃_b; with k_a = 2 and k_b = 3 the blocks cover rows and
    // columns 0–2 and 3–5, and everything else stays zero.
    expanded.block(i * k_b, i * k_b, k_b, k_b) = penalty_b;
  }
  return expanded;
}

}  // namespace

Expected<RowMatrix> rescale_margin_penalty(const RowMatrix& penalty) {
  const auto eigenvalues = symmetric_eigenvalues(penalty);
  if (!eigenvalues) {
    return std::unexpected(linalg_error("eigh failed in tensor penalty rescale: " +
                                        error_message(eigenvalues.error())));
  }
  // The search starts at 0.0, so a matrix whose eigenvalues are all ≤ 0 keeps largest at 0.0 and
  // falls to the unchanged return below.
  double largest = 0.0;
  for (const double value : *eigenvalues) {
    if (value > largest) {  // a NaN never wins
      largest = value;
    }
  }
  // For eigenvalues {0, 2, 8} the penalty is divided by 8, so its largest eigenvalue becomes 1; a
  // non-positive largest eigenvalue never reaches this division.
  if (largest > 0.0) {
    return RowMatrix(penalty / largest);
  }
  return penalty;
}

RowMatrix row_tensor_product(const RowMatrix& a, const RowMatrix& b) {
  // Unequal rows are an internal fault, not a user error: both callers evaluate the two margins on
  // the same column rows of x.
  if (a.rows() != b.rows()) {
    internal_fault("row_tensor_product: margins with different rows");
  }
  const Eigen::Index width_b = b.cols();
  RowMatrix product(a.rows(), a.cols() * width_b);
  for (Eigen::Index r = 0; r < a.rows(); ++r) {
    for (Eigen::Index i = 0; i < a.cols(); ++i) {
      for (Eigen::Index j = 0; j < width_b; ++j) {
        // With a.cols() = 2 and b.cols() = 3, the pair (i = 1, j = 2) lands in column 1·3 + 2 = 5,
        // so A's index is the slow one.
        product(r, i * width_b + j) = a(r, i) * b(r, j);
      }
    }
  }
  return product;
}

Expected<TensorMargins> place_tensor_margins(const VectorRef& values_a, const VectorRef& values_b,
                                             std::size_t col_a, std::size_t col_b, std::size_t k_a,
                                             std::size_t k_b) {
  // This check runs before any knot placement, so a repeated column reports this error rather than
  // a knot-placement error.
  if (col_a == col_b) {
    return std::unexpected(
        invalid_parameter("Tensor term must have distinct margin columns (got col_a == col_b == " +
                          std::to_string(col_a) + ")"));
  }
  // Margin a is placed first, so its errors win over those of margin b.
  auto margin_a = place_knots(values_a, k_a);
  if (!margin_a) {
    return std::unexpected(margin_a.error());
  }
  auto margin_b = place_knots(values_b, k_b);
  if (!margin_b) {
    return std::unexpected(margin_b.error());
  }
  return margins_of_bases(std::move(*margin_a), std::move(*margin_b));
}

// Stored knots go through CrBasis::from_knots, so invalid knots read back from storage come out as
// that call's error rather than as a basis.
Expected<TensorMargins> margins_from_knots(const Vector& knots_a, const Vector& knots_b) {
  auto a = CrBasis::from_knots(knots_a);
  if (!a) {
    return std::unexpected(std::move(a.error()));
  }
  auto b = CrBasis::from_knots(knots_b);
  if (!b) {
    return std::unexpected(std::move(b.error()));
  }
  return margins_of_bases(std::move(*a), std::move(*b));
}

Expected<TensorMargins> margins_of_bases(CrBasis a, CrBasis b) {
  auto penalty_a = rescale_margin_penalty(a.penalty());
  if (!penalty_a) {
    return std::unexpected(std::move(penalty_a.error()));
  }
  auto penalty_b = rescale_margin_penalty(b.penalty());
  if (!penalty_b) {
    return std::unexpected(std::move(penalty_b.error()));
  }
  return TensorMargins{std::move(a), std::move(b), std::move(*penalty_a), std::move(*penalty_b)};
}

TensorPredictor tensor_predictor(std::uint64_t col_a, std::uint64_t col_b,
                                 const TensorMargins& margins, RowMatrix centring) {
  // The predictor stores identity xp_a and xp_b sized to each margin's knot count: the margins are
  // used as placed, with no transform.
  const Eigen::Index size_a = margins.a.knots().size();
  const Eigen::Index size_b = margins.b.knots().size();
  return TensorPredictor{col_a,
                         col_b,
                         MarginBasis::Cr,
                         MarginBasis::Cr,
                         margins.a.knots(),
                         margins.b.knots(),
                         RowMatrix::Identity(size_a, size_a),
                         RowMatrix::Identity(size_b, size_b),
                         std::move(centring)};
}

Expected<CentredTensor> centre_tensor(const TensorMargins& margins,
                                      const Vector& product_column_sums,
                                      const IterationHook* stop) {
  const Eigen::Index size_a = margins.a.knots().size();
  const Eigen::Index size_b = margins.b.knots().size();
  // Both expansions are K × K, with K = size_a·size_b, in the same column order as the row-wise
  // product, so they line up with the centring Z built from the product's column sums.
  const RowMatrix expanded_a = expand_slow_margin(margins.penalty_a, size_b);
  const RowMatrix expanded_b = expand_fast_margin(margins.penalty_b, size_a);
  RowMatrix centring = centring_from_constraint(product_column_sums);
  // A stop request here returns Interrupted before penalty_b is computed; the two congruences are
  // Zᵀ·S·Z on K × K matrices.
  auto penalty_a = congruence_asking(centring, expanded_a, stop);
  if (!penalty_a) {
    return std::unexpected(std::move(penalty_a.error()));
  }
  auto penalty_b = congruence_asking(centring, expanded_b, stop);
  if (!penalty_b) {
    return std::unexpected(std::move(penalty_b.error()));
  }
  return CentredTensor{std::move(centring), *std::move(penalty_a), *std::move(penalty_b)};
}

CentredInteraction centre_interaction(const TensorMargins& margins, const Vector& column_sums_a,
                                      const Vector& column_sums_b) {
  // Each margin is centred on its own column sums, so neither centred margin contains a constant,
  // and their product holds no main effect.
  RowMatrix centring_a = centring_from_constraint(column_sums_a);
  RowMatrix centring_b = centring_from_constraint(column_sums_b);
  // Margin-sized: k³ work for margins of at most a few hundred knots, no asks needed.
  const RowMatrix margin_penalty_a = *congruence_asking(centring_a, margins.penalty_a, nullptr);
  const RowMatrix margin_penalty_b = *congruence_asking(centring_b, margins.penalty_b, nullptr);
  // Expanded over the centred widths: with k_a = 5 and k_b = 4, each penalty is (4·3) × (4·3) = 12
  // × 12, matching the basis width below.
  RowMatrix penalty_a = expand_slow_margin(margin_penalty_a, centring_b.cols());
  RowMatrix penalty_b = expand_fast_margin(margin_penalty_b, centring_a.cols());
  return CentredInteraction{std::move(centring_a), std::move(centring_b), std::move(penalty_a),
                            std::move(penalty_b)};
}

namespace {

// A tensor term's margins, placed on two columns of x, with their raw bases on its rows.
struct EvaluatedMargins {
  TensorMargins margins;
  RowMatrix raw_a;
  RowMatrix raw_b;
};

Expected<EvaluatedMargins> evaluated_margins(const MatrixRef& x, std::size_t col_a,
                                             std::size_t col_b, std::size_t k_a, std::size_t k_b) {
  const auto columns = static_cast<std::size_t>(x.cols());
  // Column bounds are the caller's duty, so a column outside x is an internal fault, not an
  // InvalidParameter error.
  if (col_a >= columns || col_b >= columns) {
    internal_fault("build_tensor_term: column outside x");
  }
  const auto column_a = x.col(static_cast<Eigen::Index>(col_a));
  const auto column_b = x.col(static_cast<Eigen::Index>(col_b));
  auto margins = place_tensor_margins(column_a, column_b, col_a, col_b, k_a, k_b);
  if (!margins) {
    return std::unexpected(std::move(margins.error()));
  }
  // Both raw bases are evaluated at the same column values the knots were placed on, one row per
  // row of x.
  RowMatrix raw_a = margins->a.evaluate(column_a);
  RowMatrix raw_b = margins->b.evaluate(column_b);
  return EvaluatedMargins{*std::move(margins), std::move(raw_a), std::move(raw_b)};
}

}  // namespace

Expected<TensorTerm> build_tensor_term(const MatrixRef& x, std::size_t col_a, std::size_t col_b,
                                       std::size_t k_a, std::size_t k_b,
                                       const IterationHook* stop) {
  auto evaluated = evaluated_margins(x, col_a, col_b, k_a, k_b);
  if (!evaluated) {
    return std::unexpected(std::move(evaluated.error()));
  }
  const TensorMargins& margins = evaluated->margins;
  // The raw product is n × K; its column sums fix the centring, so the centred term sums to zero
  // over the fitted rows.
  const RowMatrix product = row_tensor_product(evaluated->raw_a, evaluated->raw_b);
  auto centred = centre_tensor(margins, column_sums(product), stop);
  if (!centred) {
    return std::unexpected(std::move(centred.error()));
  }
  // The basis is T·Z, of size n × (K−1), computed after the penalties so that an interrupt stops
  // before this n-row product.
  auto basis = product_asking(product, centred->centring, stop);
  if (!basis) {
    return std::unexpected(std::move(basis.error()));
  }
  return TensorTerm{*std::move(basis), std::move(centred->penalty_a), std::move(centred->penalty_b),
                    tensor_predictor(col_a, col_b, margins, std::move(centred->centring))};
}

Expected<TensorInteractionTerm> build_tensor_interaction_term(const MatrixRef& x, std::size_t col_a,
                                                              std::size_t col_b, std::size_t k_a,
                                                              std::size_t k_b,
                                                              const IterationHook* stop) {
  auto evaluated = evaluated_margins(x, col_a, col_b, k_a, k_b);
  if (!evaluated) {
    return std::unexpected(std::move(evaluated.error()));
  }
  const TensorMargins& margins = evaluated->margins;
  const RowMatrix& raw_a = evaluated->raw_a;
  const RowMatrix& raw_b = evaluated->raw_b;
  // The sums are taken over each raw margin, not over their product as in build_tensor_term.
  CentredInteraction centred = centre_interaction(margins, column_sums(raw_a), column_sums(raw_b));
  auto centred_a = product_asking(raw_a, centred.centring_a, stop);
  if (!centred_a) {
    return std::unexpected(std::move(centred_a.error()));
  }
  auto centred_b = product_asking(raw_b, centred.centring_b, stop);
  if (!centred_b) {
    return std::unexpected(std::move(centred_b.error()));
  }
  // The basis width is (k_a − 1)·(k_b − 1), the product of the two centred margin widths.
  TensorInteractionTerm term{row_tensor_product(*centred_a, *centred_b),
                             std::move(centred.penalty_a), std::move(centred.penalty_b),
                             TensorInteractionPredictor{}};
  // The centrings are moved into the predictor only here, after their last use in product_asking
  // above.
  term.predictor = TensorInteractionPredictor{col_a,
                                              col_b,
                                              margins.a.knots(),
                                              margins.b.knots(),
                                              std::move(centred.centring_a),
                                              std::move(centred.centring_b)};
  return term;
}

}  // namespace krelm
