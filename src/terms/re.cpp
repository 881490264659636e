// The "re" term (see the header).
#include "re.hpp"

#include <utility>

#include "../design/re_design.hpp"

namespace krelm {

// The term reads a single covariate column, whose distinct values become its levels.
std::vector<std::uint64_t> ReTermSpec::columns() const { return {col}; }

// The first pass must learn every distinct value of the column exactly, not just a sample from
// which knots are placed.
std::vector<LearntColumn> ReTermSpec::learnt() const { return {{col, Learnt::Levels}}; }

// No basis-size bound applies: the width is the level count itself, so any data passes this check.
Expected<void> ReTermSpec::check_size(std::span<const VectorRef> /*values*/,
                                      std::uint64_t /*rows*/) {
  return {};
}

// There is one indicator column per distinct value, so 5 levels give a width of 5.
std::uint64_t ReTermSpec::width_bound(const LevelCount& levels) const { return levels(col); }

std::optional<RepeatKey> ReTermSpec::repeat_key() { return std::nullopt; }

// Unlike a smooth, the built block is the indicator basis as it stands, with no centring against
// the intercept.
Expected<BuiltTerm> ReTermSpec::build(const MatrixRef& x, const IterationHook* /*stop*/) const {
  auto term = build_re_term(x, col);
  if (!term) {
    return std::unexpected(std::move(term.error()));
  }
  // The penalty is the levels × levels identity, a ridge on every indicator coefficient.
  const Eigen::Index levels = term->levels.size();
  return BuiltTerm{std::move(term->basis),
                   {RowMatrix::Identity(levels, levels)},
                   Predictor{RePredictor{std::move(term->levels)}},
                   {col}};
}

Expected<Support> ReTermSpec::support(std::span<const Vector> learnt) {
  // The support is the single levels vector derived from the learnt levels; an error from
  // re_levels is passed on unchanged.
  auto levels = re_levels(learnt[0]);
  if (!levels) {
    return std::unexpected(std::move(levels.error()));
  }
  return Support{std::move(*levels)};
}

Expected<void> ReTermSpec::check_support(const Support& /*support*/, std::size_t /*t*/) {
  return {};
}

Expected<RawBlock> ReTermSpec::raw_block(const Support& support, const MatrixRef& x,
                                         RawBasisSums& /*sums*/) const {
  // Each block of rows is turned into indicators against the fixed levels; nothing is pushed into
  // the sums, so plan reads none.
  return RawBlock{re_indicator(support[0], x.col(static_cast<Eigen::Index>(col)))};
}

Expected<PlannedTerm> ReTermSpec::plan(const Support& support, SumReader& /*sums*/,
                                       double /*max_abs_row_sum*/) const {
  // The transform is the identity, so the model columns are the raw indicators; the reader is left
  // untouched.
  const Eigen::Index levels = support[0].size();
  return PlannedTerm{{RowMatrix::Identity(levels, levels)},
                     Predictor{RePredictor{support[0]}},
                     {col},
                     RowMatrix::Identity(levels, levels)};
}

}  // namespace krelm
