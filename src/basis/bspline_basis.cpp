// Cubic B-splines by the Cox–de Boor recursion (see the header).
#include "bspline_basis.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "../format.hpp"

namespace krelm {

namespace {

// Cubic: four functions are non-zero in each interval, and a basis needs at least 2·(degree + 1) =
// 8 knots.
constexpr Eigen::Index degree = 3;

// Widening of the data range on each side, as a share of the range.
constexpr double range_margin = 1e-3;

}  // namespace

Expected<BSplineBasis> BSplineBasis::from_knots(Vector knots) {
  // Requires at least 8 knots (so k ≥ 4), all finite. The loop stops at the first pair that is not
  // strictly increasing; for example 7 knots, or any repeated knot, is refused.
  bool valid = knots.size() >= 2 * (degree + 1) && knots.allFinite();
  for (Eigen::Index i = 1; valid && i < knots.size(); ++i) {
    valid = knots(i - 1) < knots(i);
  }
  if (!valid) {
    return std::unexpected(invalid_parameter(
        "ps term: knots must be at least 8 finite, strictly increasing values; got " +
        std::to_string(knots.size()) + " knots"));
  }
  return BSplineBasis(std::move(knots));
}

Expected<BSplineBasis> BSplineBasis::evenly_spaced(const VectorRef& values, std::size_t k,
                                                   std::uint64_t column) {
  const double low = values.minCoeff();
  const double high = values.maxCoeff();
  if (!(low < high)) {
    return std::unexpected(invalid_parameter("ps term: column " + std::to_string(column) +
                                             " has no variation; got every value equal to " +
                                             format_float(low)));
  }
  // Worked case: values 0…10 with k = 10 give margin 0.01 and first = −0.01. That makes 7
  // intervals with spacing 10.02/7 ≈ 1.4314 and 14 knots, where knot 3 is −0.01 and knot 10 is
  // 10.01. k = 3 gives zero intervals and an infinite spacing, which from_knots refuses as
  // non-finite.
  const double margin = range_margin * (high - low);
  const double first = low - margin;
  const auto intervals = static_cast<double>(k - static_cast<std::size_t>(degree));
  const double spacing = (high + margin - first) / intervals;
  Vector knots(static_cast<Eigen::Index>(k) + degree + 1);
  for (Eigen::Index i = 0; i < knots.size(); ++i) {
    knots(i) = first + static_cast<double>(i - degree) * spacing;
  }
  return from_knots(std::move(knots));
}

BSplineBasis::LocalValues BSplineBasis::local_values(double x, Eigen::Index j, bool slope) const {
  const Vector& t = knots_;
  // Cox–de Boor: N holds the functions of the current degree that are non-zero at x.
  LocalValues n{1.0, 0.0, 0.0, 0.0};
  LocalValues left = LocalValues::Zero();
  LocalValues right = LocalValues::Zero();
  // For slopes the recursion stops at degree 2; the quadratic values are then combined into cubic
  // derivatives below.
  const Eigen::Index top = slope ? degree - 1 : degree;
  for (Eigen::Index d = 1; d <= top; ++d) {
    left[d] = x - t(j + 1 - d);
    right[d] = t(j + d) - x;
    double saved = 0.0;
    for (Eigen::Index r = 0; r < d; ++r) {
      // right[r+1] + left[d−r] equals t(j+r+1) − t(j+1−d+r), a span of distinct knots, so it is
      // positive for strictly increasing knots.
      const double term = n[r] / (right[r + 1] + left[d - r]);
      n[r] = saved + right[r + 1] * term;
      saved = left[d - r] * term;
    }
    n[d] = saved;
  }
  if (!slope) {
    return n;
  }
  // B'_{i,3} = 3·(B_{i,2}/(t_{i+3} − t_i) − B_{i+1,2}/(t_{i+4} − t_{i+1})), with n[s] the
  // quadratic B_{j−2+s,2}.
  LocalValues slopes;
  for (Eigen::Index r = 0; r <= degree; ++r) {
    const Eigen::Index i = j - degree + r;
    // The end functions lack a neighbour: r = 0 has no quadratic on its left and r = 3 has none on
    // its right.
    const double rise = r >= 1 ? n[r - 1] / (t(i + 3) - t(i)) : 0.0;
    const double fall = r <= 2 ? n[r] / (t(i + 4) - t(i + 1)) : 0.0;
    slopes[r] = 3.0 * (rise - fall);
  }
  return slopes;
}

RowMatrix BSplineBasis::evaluate(const VectorRef& x) const {
  const Eigen::Index k = size();
  // With k + 4 knots, knots(3) and knots(k) bound the range where four functions sum over full
  // support. Outside it the curve is extended linearly.
  const double low = knots_(degree);
  const double high = knots_(k);
  RowMatrix basis = RowMatrix::Zero(x.size(), k);
  for (Eigen::Index row = 0; row < x.size(); ++row) {
    const double value = x(row);
    const double at = std::clamp(value, low, high);
    // The interval [t_j, t_{j+1}) holding `at`, j in [3, k − 1]; the top end in the last one.
    const auto* const upper = std::upper_bound(knots_.data() + degree, knots_.data() + k, at);
    // A value equal to the top knot makes upper_bound return the end, so j = k − 1, the last
    // interval.
    const Eigen::Index j = std::clamp<Eigen::Index>(upper - knots_.data() - 1, degree, k - 1);
    const LocalValues values = local_values(at, j, false);
    for (Eigen::Index r = 0; r <= degree; ++r) {
      basis(row, j - degree + r) = values[r];
    }
    // Outside the range, each function's slope at the clamped end is added, scaled by the
    // distance; for example x lying 2 beyond the top adds 2·slope.
    if (value != at) {
      const LocalValues slopes = local_values(at, j, true);
      for (Eigen::Index r = 0; r <= degree; ++r) {
        basis(row, j - degree + r) += (value - at) * slopes[r];
      }
    }
  }
  return basis;
}

// Each pass differences neighbouring rows and drops one row; for example k = 10 with order 2
// yields an 8 × 10 D. An order of 0 leaves the identity.
RowMatrix BSplineBasis::penalty(std::size_t order) const {
  const Eigen::Index k = size();
  RowMatrix differences = RowMatrix::Identity(k, k);
  for (std::size_t d = 0; d < order; ++d) {
    const Eigen::Index rows = differences.rows() - 1;
    differences = RowMatrix(differences.bottomRows(rows) - differences.topRows(rows));
  }
  return differences.transpose() * differences;
}

}  // namespace krelm
