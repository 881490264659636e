// The "factor" term (see the header).
#include "factor.hpp"

#include <utility>

#include "../design/factor_term.hpp"

namespace krelm {

// A factor takes no by column, so it reads only `col`.
std::vector<std::uint64_t> FactorTermSpec::columns() const { return {col}; }

// It learns the distinct levels of `col`, not its values or range.
std::vector<LearntColumn> FactorTermSpec::learnt() const { return {{col, Learnt::Levels}}; }

Expected<void> FactorTermSpec::check_size(std::span<const VectorRef> /*values*/,
                                          std::uint64_t /*rows*/) {
  return {};
}

// Bounded by the full level count, not by any k.
std::uint64_t FactorTermSpec::width_bound(const LevelCount& levels) const { return levels(col); }

// Factors never count as repeats of another term.
std::optional<RepeatKey> FactorTermSpec::repeat_key() { return std::nullopt; }

Expected<BuiltTerm> FactorTermSpec::build(const MatrixRef& x, const IterationHook* /*stop*/) const {
  // Building ignores the hook, so a factor build cannot be stopped.
  auto term = build_factor_term(x, col);
  if (!term) {
    return std::unexpected(std::move(term.error()));
  }
  // The penalty list is empty, so factor coefficients are unpenalised.
  return BuiltTerm{
      std::move(term->basis), {}, Predictor{FactorPredictor{col, std::move(term->levels)}}, {col}};
}

Expected<Support> FactorTermSpec::support(std::span<const Vector> learnt) const {
  // `factor_levels` may reject the learnt levels; its error is passed up.
  auto levels = factor_levels(learnt[0], col);
  if (!levels) {
    return std::unexpected(std::move(levels.error()));
  }
  return Support{std::move(*levels)};
}

Expected<void> FactorTermSpec::check_support(const Support& /*support*/, std::size_t /*t*/) {
  return {};
}

Expected<RawBlock> FactorTermSpec::raw_block(const Support& support, const MatrixRef& x,
                                             RawBasisSums& /*sums*/) const {
  // Each row block is coded against the stored levels, so every block gets the same dummy columns.
  auto dummies = factor_dummies(support[0], x.col(static_cast<Eigen::Index>(col)), col);
  if (!dummies) {
    return std::unexpected(std::move(dummies.error()));
  }
  return RawBlock{std::move(*dummies)};
}

Expected<PlannedTerm> FactorTermSpec::plan(const Support& support, SumReader& /*sums*/,
                                           double /*max_abs_row_sum*/) const {
  // One level is left out, so there is one dummy fewer than there are levels. For example, 4
  // levels give 3 dummies and a 3×3 identity transform.
  const Eigen::Index dummies = support[0].size() - 1;
  return PlannedTerm{{},
                     Predictor{FactorPredictor{col, support[0]}},
                     {col},
                     RowMatrix::Identity(dummies, dummies)};
}

}  // namespace krelm
