// The "ps" term (see the header).
#include "pspline.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "../basis/bspline_basis.hpp"
#include "../design/design.hpp"
#include "one_column_smooth.hpp"

namespace krelm {

namespace {

// k ≥ 4 gives the cubic at least one interval; 1 ≤ m < k leaves D at least one row.
Expected<void> check_orders(std::uint64_t k, std::uint64_t m) {
  // k = 3 or less is rejected.
  if (k < 4) {
    return std::unexpected(
        invalid_parameter("ps term: k must be at least 4; got k=" + std::to_string(k)));
  }
  // m = 0 and m ≥ k are rejected. For example, k = 4 allows m from 1 to 3.
  if (m < 1 || m >= k) {
    return std::unexpected(invalid_parameter("ps term: m must be at least 1 and below k; got m=" +
                                             std::to_string(m) + ", k=" + std::to_string(k)));
  }
  return {};
}

// Shared by `raw_block` and `plan`, which rebuild the same basis from the stored knots.
Expected<BSplineBasis> basis_of(const Support& support) {
  return BSplineBasis::from_knots(support[0]);
}

}  // namespace

std::vector<std::uint64_t> PSplineTermSpec::columns() const { return smooth_columns(col, by); }

// Evenly spaced knots need only the column's range.
std::vector<LearntColumn> PSplineTermSpec::learnt() const { return {{col, Learnt::Range}}; }

Expected<void> PSplineTermSpec::check_size(std::span<const VectorRef> /*values*/,
                                           std::uint64_t /*rows*/) const {
  // Only the orders are checked; values and rows are unused.
  return check_orders(k, m);
}

std::uint64_t PSplineTermSpec::width_bound(const LevelCount& levels) const {
  // At most k columns, and no more than the level count of `col`.
  return std::min(k, levels(col));
}

// "ps" differs from "cr" and "cc", so only another ps of the same columns repeats it.
std::optional<RepeatKey> PSplineTermSpec::repeat_key() const { return RepeatKey{"ps", columns()}; }

Expected<BuiltTerm> PSplineTermSpec::build(const MatrixRef& x, const IterationHook* stop) const {
  // The orders are checked here as well as in `check_size` and `support`.
  if (auto checked = check_orders(k, m); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const auto column = x.col(static_cast<Eigen::Index>(col));
  auto basis = BSplineBasis::evenly_spaced(column, k, col);
  if (!basis) {
    return std::unexpected(std::move(basis.error()));
  }
  // The difference penalty of order m is constrained with the centring chosen by `by`. The hook
  // lets this step be stopped.
  auto smooth =
      constrain_smooth(basis->evaluate(column), basis->penalty(m), centring_for(by), stop);
  if (!smooth) {
    return std::unexpected(std::move(smooth.error()));
  }
  return smooth_or_varying(
      x, col, by, std::move(smooth->basis), std::move(smooth->penalty),
      Predictor{PSplinePredictor{basis->knots(), std::move(smooth->centring)}});
}

Expected<Support> PSplineTermSpec::support(std::span<const Vector> learnt) const {
  if (auto checked = check_orders(k, m); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // The knots are evenly spaced over the learnt range of `col`.
  auto basis = BSplineBasis::evenly_spaced(learnt[0], k, col);
  if (!basis) {
    return std::unexpected(std::move(basis.error()));
  }
  return Support{basis->knots()};
}

Expected<void> PSplineTermSpec::check_support(const Support& support, std::size_t t) const {
  // k cubic B-splines need k + 4 knots. For example, k = 10 must come with 14 knots.
  if (support[0].size() != static_cast<Eigen::Index>(k) + 4) {
    return std::unexpected(count_mismatch("the knots of term " + std::to_string(t),
                                          static_cast<std::size_t>(support[0].size()), k + 4));
  }
  return {};
}

Expected<RawBlock> PSplineTermSpec::raw_block(const Support& support, const MatrixRef& x,
                                              RawBasisSums& sums) const {
  auto basis = basis_of(support);
  if (!basis) {
    return std::unexpected(std::move(basis.error()));
  }
  return smooth_raw_block(basis->evaluate(x.col(static_cast<Eigen::Index>(col))), x, by, sums);
}

Expected<PlannedTerm> PSplineTermSpec::plan(const Support& support, SumReader& sums,
                                            double max_abs_row_sum) const {
  auto basis = basis_of(support);
  if (!basis) {
    return std::unexpected(std::move(basis.error()));
  }
  // The difference order m is reapplied to the rebuilt basis.
  auto constrained = constrain_planned_smooth(basis->penalty(m), by, sums, max_abs_row_sum);
  if (!constrained) {
    return std::unexpected(std::move(constrained.error()));
  }
  // Copied before the centring is moved into the predictor.
  RowMatrix transform = constrained->centring;
  return planned_smooth(col, by, std::move(constrained->penalty),
                        Predictor{PSplinePredictor{support[0], std::move(constrained->centring)}},
                        std::move(transform));
}

Expected<RowMatrix> rebuild_pspline(const PSplinePredictor& predictor, const MatrixRef& x) {
  // The stored predictor reads column 0 of `x`, not `col`.
  if (x.cols() == 0) {
    return std::unexpected(invalid_parameter("PSplinePredictor: x must have at least one column"));
  }
  auto basis = BSplineBasis::from_knots(predictor.knots);
  if (!basis) {
    return std::unexpected(std::move(basis.error()));
  }
  // B·Z needs one centring row per basis function.
  if (predictor.centring.rows() != basis->size()) {
    return std::unexpected(invalid_parameter("PSplinePredictor: centring must have " +
                                             std::to_string(basis->size()) + " rows; got " +
                                             std::to_string(predictor.centring.rows())));
  }
  const RowMatrix raw_basis = basis->evaluate(x.col(0));
  const RowMatrix centred = raw_basis * predictor.centring;
  // An intercept column is put in front, giving [1 | B·Z].
  return prepend_intercept(centred);
}

}  // namespace krelm
