// The "cc" term (see the header).
#include "cyclic.hpp"

#include <algorithm>
#include <utility>

#include "../design/cyclic_term.hpp"
#include "one_column_smooth.hpp"

namespace krelm {

// [col], or [col, by] when there is a by column.
std::vector<std::uint64_t> CyclicTermSpec::columns() const { return smooth_columns(col, by); }

// The knot placement needs the values of `col`, the term's one learnt entry.
std::vector<LearntColumn> CyclicTermSpec::learnt() const { return {{col, Learnt::Values}}; }

// Knot placement over the period reports too few distinct values itself.
Expected<void> CyclicTermSpec::check_size(std::span<const VectorRef> /*values*/,
                                          std::uint64_t /*rows*/) {
  // Always succeeds, whatever the values or row count.
  return {};
}

std::uint64_t CyclicTermSpec::width_bound(const LevelCount& levels) const {
  // At most k columns, and no more than the number of levels of `col`.
  return std::min(k, levels(col));
}

// "cc" differs from the "cr" key, so a cyclic smooth never repeats a cr of the same column.
std::optional<RepeatKey> CyclicTermSpec::repeat_key() const { return RepeatKey{"cc", columns()}; }

Expected<BuiltTerm> CyclicTermSpec::build(const MatrixRef& x, const IterationHook* stop) const {
  // `period` is passed through to the build; the cr terms have no counterpart.
  auto term = build_cyclic_term(x, col, k, period, centring_for(by), stop);
  if (!term) {
    return std::unexpected(std::move(term.error()));
  }
  return smooth_or_varying(
      x, col, by, std::move(term->basis), std::move(term->penalty),
      Predictor{CyclicPredictor{std::move(term->knots), std::move(term->centring)}});
}

Expected<Support> CyclicTermSpec::support(std::span<const Vector> learnt) const {
  // Knots are placed over the period from the learnt values. Too few distinct values is reported
  // here as an error.
  auto basis = place_cyclic_knots(learnt[0], k, period);
  if (!basis) {
    return std::unexpected(std::move(basis.error()));
  }
  return Support{basis->knots()};
}

Expected<void> CyclicTermSpec::check_support(const Support& /*support*/, std::size_t /*t*/) {
  return {};
}

Expected<RawBlock> CyclicTermSpec::raw_block(const Support& support, const MatrixRef& x,
                                             RawBasisSums& sums) const {
  // The basis is rebuilt from the stored knots for each row block.
  auto basis = CyclicBasis::from_knots(support[0]);
  if (!basis) {
    return std::unexpected(std::move(basis.error()));
  }
  return smooth_raw_block(basis->evaluate(x.col(static_cast<Eigen::Index>(col))), x, by, sums);
}

Expected<PlannedTerm> CyclicTermSpec::plan(const Support& support, SumReader& sums,
                                           double max_abs_row_sum) const {
  auto basis = CyclicBasis::from_knots(support[0]);
  if (!basis) {
    return std::unexpected(std::move(basis.error()));
  }
  // Centring and penalty scaling follow the same path as cr. Sums are read only when there is no
  // by column.
  auto constrained = constrain_planned_smooth(basis->penalty(), by, sums, max_abs_row_sum);
  if (!constrained) {
    return std::unexpected(std::move(constrained.error()));
  }
  // Copied before the centring is moved into the predictor.
  RowMatrix transform = constrained->centring;
  return planned_smooth(col, by, std::move(constrained->penalty),
                        Predictor{CyclicPredictor{support[0], std::move(constrained->centring)}},
                        std::move(transform));
}

}  // namespace krelm
