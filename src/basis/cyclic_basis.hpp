// The cyclic cubic regression spline basis: a cubic spline on [lo, hi] whose value and first
// two derivatives at hi equal those at lo, parametrised by its values at the knots, with its
// wiggliness penalty. Covariates are wrapped into the period, so the curve repeats.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "../error.hpp"
#include "../matrix.hpp"

namespace krelm {

/// Knots x_0 < … < x_{k−1}, the period being [x_0, x_{k−1}]; basis function i (0 … k−2) is the
/// periodic cubic spline equal to 1 at knot i and 0 at the other knots (x_{k−1} is x_0 again).
/// Invariant: at least 4 knots, strictly increasing.
class CyclicBasis {
 public:
  /// Validates `knots`. Errors: InvalidParameter "cyclic spline needs k ≥ 4 (got {k})", then
  /// "cyclic spline knots must be strictly increasing" (NaN fails too).
  [[nodiscard]] static Expected<CyclicBasis> from_knots(Vector knots);

  [[nodiscard]] const Vector& knots() const { return knots_; }

  /// n × (k−1) basis (or its first or second derivative, `derivative` = 1 or 2) at x wrapped
  /// into [x_0, x_{k−1}); a NaN gives NaNs.
  [[nodiscard]] RowMatrix evaluate(const VectorRef& x, int derivative = 0) const;

  /// (k−1) × (k−1) penalty ∫ f''² over one period; its null space is the constant.
  [[nodiscard]] RowMatrix penalty() const;

 private:
  explicit CyclicBasis(Vector knots) : knots_(std::move(knots)) {}

  Vector knots_;
};

/// One period as given by the caller.
struct Period {
  double lo = 0.0;
  double hi = 0.0;
};

/// Knots at evenly spaced quantiles of the distinct values (as for the cubic regression
/// spline), with the ends moved to the period's ends when one is given (the values wrapped
/// into it first); without a period the data range is the period. Errors: InvalidParameter
/// "cyclic term: period must be finite with lo < hi; got ({lo}, {hi})", then those of
/// CyclicBasis::from_knots.
[[nodiscard]] Expected<CyclicBasis> place_cyclic_knots(const VectorRef& values, std::size_t k,
                                                       const std::optional<Period>& period);

}  // namespace krelm
