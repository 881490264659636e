// The "cr" term (see the header).
#include "cr.hpp"

#include <algorithm>
#include <utility>

#include "../basis/cr_basis.hpp"
#include "../design/cr_design.hpp"
#include "../fit/size_bounds.hpp"
#include "one_column_smooth.hpp"

namespace krelm {

std::vector<std::uint64_t> CrTermSpec::columns() const { return smooth_columns(col, by); }

std::vector<LearntColumn> CrTermSpec::learnt() const { return {{col, Learnt::Values}}; }

Expected<void> CrTermSpec::check_size(std::span<const VectorRef> values,
                                      std::uint64_t /*rows*/) const {
  return check_knot_count(values[0], col, k);
}

std::uint64_t CrTermSpec::width_bound(const LevelCount& levels) const {
  return std::min(k, levels(col));
}

// The key is "cr" plus [col] or [col, by], the same key `CrStableTermSpec` uses, so a cr and a
// cr_stable of the same column count as repeats of each other.
std::optional<RepeatKey> CrTermSpec::repeat_key() const { return RepeatKey{"cr", columns()}; }

Expected<BuiltTerm> CrTermSpec::build(const MatrixRef& x, const IterationHook* stop) const {
  // `centring_for(by)` picks the centring from whether there is a by column. The hook lets a long
  // build be abandoned, and an Interrupted error comes back through `term`.
  auto term = build_cr_term(x, col, k, centring_for(by), stop);
  if (!term) {
    return std::unexpected(std::move(term.error()));
  }
  return smooth_or_varying(
      x, col, by, std::move(term->basis), std::move(term->penalty),
      Predictor{CrPredictor{std::move(term->knots), std::move(term->centring)}});
}

Expected<Support> CrTermSpec::support(std::span<const Vector> learnt) const {
  // The support is one vector, the knots, placed from the learnt values of `col`.
  auto basis = place_knots(learnt[0], k);
  if (!basis) {
    return std::unexpected(std::move(basis.error()));
  }
  return Support{basis->knots()};
}

Expected<void> CrTermSpec::check_support(const Support& /*support*/, std::size_t /*t*/) {
  return {};
}

Expected<RawBlock> CrTermSpec::raw_block(const Support& support, const MatrixRef& x,
                                         RawBasisSums& sums) const {
  // The basis is rebuilt from the stored knots on every call, so each row block is evaluated on
  // the same knots.
  auto basis = CrBasis::from_knots(support[0]);
  if (!basis) {
    return std::unexpected(std::move(basis.error()));
  }
  return smooth_raw_block(basis->evaluate(x.col(static_cast<Eigen::Index>(col))), x, by, sums);
}

Expected<PlannedTerm> CrTermSpec::plan(const Support& support, SumReader& sums,
                                       double max_abs_row_sum) const {
  auto basis = CrBasis::from_knots(support[0]);
  if (!basis) {
    return std::unexpected(std::move(basis.error()));
  }
  // The column sums read here must be the next ones in `sums`, in the order `raw_block` pushed
  // them.
  auto constrained = constrain_planned_smooth(basis->penalty(), by, sums, max_abs_row_sum);
  if (!constrained) {
    return std::unexpected(std::move(constrained.error()));
  }
  // `transform` copies the centring before the centring is moved into the predictor below. Taking
  // the copy after the move would leave it empty.
  RowMatrix transform = constrained->centring;
  return planned_smooth(col, by, std::move(constrained->penalty),
                        Predictor{CrPredictor{support[0], std::move(constrained->centring)}},
                        std::move(transform));
}

}  // namespace krelm
