// The "ti" term (see the header).
#include "tensor_interaction.hpp"

#include <algorithm>
#include <utility>

#include "../design/tensor_term.hpp"

namespace krelm {

namespace {

// Z_a ⊗ Z_b, margin a's index the slow one, as row_tensor_product orders columns.
RowMatrix kronecker(const RowMatrix& a, const RowMatrix& b) {
  // Block (i, j) of size b.rows() × b.cols() is a(i, j)·b. For example, a of 5 × 4 and b of 6 × 5
  // give a 30 × 20 matrix, and column j·5 + l pairs a's column j with b's column l.
  RowMatrix product(a.rows() * b.rows(), a.cols() * b.cols());
  for (Eigen::Index i = 0; i < a.rows(); ++i) {
    for (Eigen::Index j = 0; j < a.cols(); ++j) {
      // The blocks tile the matrix exactly, so every entry of the uninitialised product is written
      // once.
      product.block(i * b.rows(), j * b.cols(), b.rows(), b.cols()) = a(i, j) * b;
    }
  }
  return product;
}

}  // namespace

std::vector<std::uint64_t> TensorInteractionTermSpec::columns() const { return {col_a, col_b}; }

std::vector<LearntColumn> TensorInteractionTermSpec::learnt() const {
  return {{col_a, Learnt::Values}, {col_b, Learnt::Values}};
}

// Each margin's knot placement reports too few distinct values itself.
Expected<void> TensorInteractionTermSpec::check_size(std::span<const VectorRef> /*values*/,
                                                     std::uint64_t /*rows*/) {
  return {};
}

// Each margin is capped by its column's distinct count, as for "te", before any centring is
// applied.
std::uint64_t TensorInteractionTermSpec::width_bound(const LevelCount& levels) const {
  return std::min(k_a, levels(col_a)) * std::min(k_b, levels(col_b));
}

// The "ti" group differs from "te", so a te and a ti on the same pair are not taken for one smooth
// repeated.
std::optional<RepeatKey> TensorInteractionTermSpec::repeat_key() const {
  std::vector<std::uint64_t> pair = columns();
  std::ranges::sort(pair);
  return RepeatKey{"ti", std::move(pair)};
}

Expected<BuiltTerm> TensorInteractionTermSpec::build(const MatrixRef& x,
                                                     const IterationHook* stop) const {
  auto term = build_tensor_interaction_term(x, col_a, col_b, k_a, k_b, stop);
  if (!term) {
    return std::unexpected(std::move(term.error()));
  }
  return BuiltTerm{std::move(term->basis),
                   {std::move(term->penalty_a), std::move(term->penalty_b)},
                   Predictor{std::move(term->predictor)},
                   {col_a, col_b}};
}

Expected<Support> TensorInteractionTermSpec::support(std::span<const Vector> learnt) const {
  auto margins = place_tensor_margins(learnt[0], learnt[1], col_a, col_b, k_a, k_b);
  if (!margins) {
    return std::unexpected(std::move(margins.error()));
  }
  return Support{margins->a.knots(), margins->b.knots()};
}

Expected<void> TensorInteractionTermSpec::check_support(const Support& /*support*/,
                                                        std::size_t /*t*/) {
  return {};
}

Expected<RawBlock> TensorInteractionTermSpec::raw_block(const Support& support, const MatrixRef& x,
                                                        RawBasisSums& sums) const {
  auto margins = margins_from_knots(support[0], support[1]);
  if (!margins) {
    return std::unexpected(std::move(margins.error()));
  }
  const RowMatrix raw_a = margins->a.evaluate(x.col(static_cast<Eigen::Index>(col_a)));
  const RowMatrix raw_b = margins->b.evaluate(x.col(static_cast<Eigen::Index>(col_b)));
  RowMatrix product = row_tensor_product(raw_a, raw_b);
  // Unlike "te", each margin is centred on its own, so two sums are pushed, margin a's and then
  // margin b's; plan reads them in that same order.
  sums.column_sums.push_back(column_sums(raw_a));
  sums.column_sums.push_back(column_sums(raw_b));
  return RawBlock{std::move(product)};
}

Expected<PlannedTerm> TensorInteractionTermSpec::plan(const Support& support, SumReader& sums,
                                                      double /*max_abs_row_sum*/) const {
  auto margins = margins_from_knots(support[0], support[1]);
  if (!margins) {
    return std::unexpected(std::move(margins.error()));
  }
  // Margin a's sum must be as long as its knot vector; b's is read second, so swapping the order
  // would misread every term after this one.
  auto sums_a = sums.next(support[0].size());
  if (!sums_a) {
    return std::unexpected(std::move(sums_a.error()));
  }
  auto sums_b = sums.next(support[1].size());
  if (!sums_b) {
    return std::unexpected(std::move(sums_b.error()));
  }
  // No hook is passed here, and the result is used directly rather than checked for an
  // interruption.
  CentredInteraction centred = centre_interaction(*margins, *sums_a, *sums_b);
  // X_t = R_t·(Z_a ⊗ Z_b) applies each margin's centring to the product columns, since
  // row_tensor_product puts margin a's index slow, as the Kronecker product does.
  RowMatrix transform = kronecker(centred.centring_a, centred.centring_b);
  return PlannedTerm{{std::move(centred.penalty_a), std::move(centred.penalty_b)},
                     Predictor{TensorInteractionPredictor{col_a, col_b, support[0], support[1],
                                                          std::move(centred.centring_a),
                                                          std::move(centred.centring_b)}},
                     {col_a, col_b},
                     std::move(transform)};
}

}  // namespace krelm
