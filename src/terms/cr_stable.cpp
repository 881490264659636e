// The "cr_stable" term (see the header).
#include "cr_stable.hpp"

#include <algorithm>
#include <utility>

#include "../basis/cr_basis.hpp"
#include "../design/cr_stable_design.hpp"
#include "../fit/size_bounds.hpp"
#include "one_column_smooth.hpp"

namespace krelm {

std::vector<std::uint64_t> CrStableTermSpec::columns() const { return smooth_columns(col, by); }

std::vector<LearntColumn> CrStableTermSpec::learnt() const { return {{col, Learnt::Values}}; }

Expected<void> CrStableTermSpec::check_size(std::span<const VectorRef> values,
                                            std::uint64_t /*rows*/) const {
  return check_knot_count(values[0], col, k);
}

std::uint64_t CrStableTermSpec::width_bound(const LevelCount& levels) const {
  return std::min(k, levels(col));
}

// The cr smooth in another parametrisation: next to a cr of the same column it repeats it.
std::optional<RepeatKey> CrStableTermSpec::repeat_key() const { return RepeatKey{"cr", columns()}; }

Expected<BuiltTerm> CrStableTermSpec::build(const MatrixRef& x, const IterationHook* stop) const {
  // Unlike cr, the built term also carries `reparam_v`, which the predictor needs to map the raw
  // basis into the diagonal-penalty coordinates.
  auto term = build_cr_stable_term(x, col, k, centring_for(by), stop);
  if (!term) {
    return std::unexpected(std::move(term.error()));
  }
  return smooth_or_varying(
      x, col, by, std::move(term->basis), std::move(term->penalty),
      Predictor{CrStablePredictor{std::move(term->knots), std::move(term->centring),
                                  std::move(term->reparam_v)}});
}

Expected<Support> CrStableTermSpec::support(std::span<const Vector> learnt) const {
  // The support is the same as cr's: knots only. The reparametrisation is not stored in the
  // support; `plan` derives it again from the penalty.
  auto basis = place_knots(learnt[0], k);
  if (!basis) {
    return std::unexpected(std::move(basis.error()));
  }
  return Support{basis->knots()};
}

Expected<void> CrStableTermSpec::check_support(const Support& /*support*/, std::size_t /*t*/) {
  return {};
}

Expected<RawBlock> CrStableTermSpec::raw_block(const Support& support, const MatrixRef& x,
                                               RawBasisSums& sums) const {
  auto basis = CrBasis::from_knots(support[0]);
  if (!basis) {
    return std::unexpected(std::move(basis.error()));
  }
  // Each row block gets the plain cr basis. The reparametrisation enters only through the
  // transform returned by `plan`.
  return smooth_raw_block(basis->evaluate(x.col(static_cast<Eigen::Index>(col))), x, by, sums);
}

Expected<PlannedTerm> CrStableTermSpec::plan(const Support& support, SumReader& sums,
                                             double max_abs_row_sum) const {
  auto basis = CrBasis::from_knots(support[0]);
  if (!basis) {
    return std::unexpected(std::move(basis.error()));
  }
  auto constrained = constrain_planned_smooth(basis->penalty(), by, sums, max_abs_row_sum);
  if (!constrained) {
    return std::unexpected(std::move(constrained.error()));
  }
  // The reparametrisation is derived from the centred penalty, with the width of the centred basis
  // as its size.
  auto reparam = StableReparam::create(constrained->penalty,
                                       static_cast<std::size_t>(constrained->centring.cols()));
  if (!reparam) {
    return std::unexpected(std::move(reparam.error()));
  }
  const RowMatrix& v = reparam->reparam_v;
  // `v` refers into `reparam` and is read before `reparam_v` is moved into the predictor. The
  // penalty becomes Vᵀ·S·V.
  const RowMatrix vt_penalty = v.transpose() * constrained->penalty;
  RowMatrix penalty = vt_penalty * v;
  // The transform is Z·V, so raw basis times transform gives the reparametrised basis. For
  // example, with a 10×9 centring, V must have 9 rows for these products.
  RowMatrix transform = constrained->centring * v;
  // The centring and V are moved only after `penalty` and `transform` have been computed from
  // them.
  return planned_smooth(col, by, std::move(penalty),
                        Predictor{CrStablePredictor{support[0], std::move(constrained->centring),
                                                    std::move(reparam->reparam_v)}},
                        std::move(transform));
}

}  // namespace krelm
