// Cubic B-splines on evenly spaced knots, the basis of the P-spline term, and the difference
// penalty of its coefficients. Beyond the data the curve continues as the straight line of
// its value and slope at the end of the range, so a prediction there does not fall to zero
// where the outer basis functions end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../error.hpp"
#include "../matrix.hpp"

namespace krelm {

class BSplineBasis {
 public:
  /// The cubic basis of k = knots.size() − 4 functions. Errors: InvalidParameter "ps term:
  /// knots must be at least 8 finite, strictly increasing values; got …".
  [[nodiscard]] static Expected<BSplineBasis> from_knots(Vector knots);

  /// k functions on k + 4 evenly spaced knots: k − 3 intervals over [min, max] of `values`
  /// (widened by a thousandth of the range on each side, so no value sits on an end knot)
  /// and three more beyond each end. Errors: InvalidParameter "ps term: column {c} has no
  /// variation; got every value equal to {v}"; those of from_knots.
  [[nodiscard]] static Expected<BSplineBasis> evenly_spaced(const VectorRef& values, std::size_t k,
                                                            std::uint64_t column);

  [[nodiscard]] const Vector& knots() const { return knots_; }
  [[nodiscard]] Eigen::Index size() const { return knots_.size() - 4; }

  /// n × k: row i holds the k basis functions at x_i (four of them non-zero inside the
  /// range), extended linearly outside [knots[3], knots[k]].
  [[nodiscard]] RowMatrix evaluate(const VectorRef& x) const;

  /// DᵀD, D the (k − order) × k matrix of order-th differences of neighbouring coefficients;
  /// its null space holds the polynomials of degree < order. `order` < k.
  [[nodiscard]] RowMatrix penalty(std::size_t order) const;

 private:
  explicit BSplineBasis(Vector knots) : knots_(std::move(knots)) {}

  /// The values (or first derivatives) of the functions that are non-zero in one interval.
  using LocalValues = Eigen::Matrix<double, 4, 1>;  // cubic: degree + 1 of them

  /// The four non-zero functions at x in interval [knots[j], knots[j+1]] (their values, or
  /// with `slope` their first derivatives), functions j − 3 … j.
  [[nodiscard]] LocalValues local_values(double x, Eigen::Index j, bool slope) const;

  Vector knots_;
};

}  // namespace krelm
