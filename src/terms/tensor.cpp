// The "te" term (see the header).
#include "tensor.hpp"

#include <algorithm>
#include <utility>

#include "../design/tensor_term.hpp"
#include "../fit/size_bounds.hpp"

namespace krelm {

std::vector<std::uint64_t> TensorTermSpec::columns() const { return {col_a, col_b}; }

std::vector<LearntColumn> TensorTermSpec::learnt() const {
  return {{col_a, Learnt::Values}, {col_b, Learnt::Values}};
}

// Both margins' k are checked against their own column's learnt values, a before b, and the first
// failure is returned.
Expected<void> TensorTermSpec::check_size(std::span<const VectorRef> values,
                                          std::uint64_t rows) const {
  auto sized = check_knot_count(values[0], col_a, k_a, "k_a");
  if (sized) {
    sized = check_knot_count(values[1], col_b, k_b, "k_b");
  }
  if (sized) {
    // Each margin is at most the rows, so the product cannot overflow once both pass.
    sized = check_tensor_size(k_a, k_b, rows);
  }
  return sized;
}

// Each margin is capped by its column's distinct count: k_a = 5 and k_b = 6 on columns with 3 and
// 10 distinct values give 3 × 6 = 18.
std::uint64_t TensorTermSpec::width_bound(const LevelCount& levels) const {
  return std::min(k_a, levels(col_a)) * std::min(k_b, levels(col_b));
}

// Sorting the column pair gives te(a, b) and te(b, a) the same key, so the second is seen as a
// repeat.
std::optional<RepeatKey> TensorTermSpec::repeat_key() const {
  std::vector<std::uint64_t> pair = columns();
  std::ranges::sort(pair);
  return RepeatKey{"te", std::move(pair)};
}

// The term carries two penalties, margin a's then margin b's, matching the order of its support.
Expected<BuiltTerm> TensorTermSpec::build(const MatrixRef& x, const IterationHook* stop) const {
  auto term = build_tensor_term(x, col_a, col_b, k_a, k_b, stop);
  if (!term) {
    return std::unexpected(std::move(term.error()));
  }
  return BuiltTerm{std::move(term->basis),
                   {std::move(term->penalty_a), std::move(term->penalty_b)},
                   Predictor{std::move(term->predictor)},
                   {col_a, col_b}};
}

Expected<Support> TensorTermSpec::support(std::span<const Vector> learnt) const {
  auto margins = place_tensor_margins(learnt[0], learnt[1], col_a, col_b, k_a, k_b);
  if (!margins) {
    return std::unexpected(std::move(margins.error()));
  }
  // The support holds margin a's knots first and margin b's second; raw_block and plan read them
  // in that order.
  return Support{margins->a.knots(), margins->b.knots()};
}

Expected<void> TensorTermSpec::check_support(const Support& /*support*/, std::size_t /*t*/) {
  return {};
}

Expected<RawBlock> TensorTermSpec::raw_block(const Support& support, const MatrixRef& x,
                                             RawBasisSums& sums) const {
  // Both margins are rebuilt from the stored knots for every block of rows, so every block shares
  // one basis.
  auto margins = margins_from_knots(support[0], support[1]);
  if (!margins) {
    return std::unexpected(std::move(margins.error()));
  }
  const RowMatrix raw_a = margins->a.evaluate(x.col(static_cast<Eigen::Index>(col_a)));
  const RowMatrix raw_b = margins->b.evaluate(x.col(static_cast<Eigen::Index>(col_b)));
  RowMatrix product = row_tensor_product(raw_a, raw_b);
  // The whole product basis is centred as one, so a single column-sum vector is pushed, as wide as
  // the product.
  sums.column_sums.push_back(column_sums(product));
  return RawBlock{std::move(product)};
}

Expected<PlannedTerm> TensorTermSpec::plan(const Support& support, SumReader& sums,
                                           double /*max_abs_row_sum*/) const {
  auto margins = margins_from_knots(support[0], support[1]);
  if (!margins) {
    return std::unexpected(std::move(margins.error()));
  }
  // The length asked for is the product of the two knot counts; if it differs from the width
  // raw_block pushed, next reports the mismatch.
  auto product_sums = sums.next(support[0].size() * support[1].size());
  if (!product_sums) {
    return std::unexpected(std::move(product_sums.error()));
  }
  // Without a hook nothing can stop it.
  CentredTensor centred = *centre_tensor(*margins, *product_sums, nullptr);
  // The centring is copied here because the next statement moves it into the predictor; reading it
  // after that move would give an empty transform.
  RowMatrix transform = centred.centring;
  return PlannedTerm{
      {std::move(centred.penalty_a), std::move(centred.penalty_b)},
      Predictor{tensor_predictor(col_a, col_b, *margins, std::move(centred.centring))},
      {col_a, col_b},
      std::move(transform)};
}

}  // namespace krelm
