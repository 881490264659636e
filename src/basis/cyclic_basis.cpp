// Cyclic cubic regression spline: knot validation, wrapping, the map from knot values to
// second derivatives, evaluation and penalty.
#include "cyclic_basis.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "../format.hpp"
#include "../internal_fault.hpp"
#include "cr_basis.hpp"
#include "knot_grid.hpp"

namespace krelm {

namespace {

constexpr std::size_t min_cyclic_knots = 4;

// x moved by whole periods into [lo, hi); NaN stays NaN.
double wrap_into(double x, double lo, double hi) {
  const double width = hi - lo;
  double offset = std::fmod(x - lo, width);
  if (offset < 0.0) {
    offset += width;
  }
  const double wrapped = lo + offset;
  return wrapped >= hi ? lo : wrapped;  // rounding can land on hi, which is lo again
}

// The n = k − 1 intervals close into a ring: knot n is knot 0 again.
struct Ring {
  Vector h;  // h_j = x_{j+1} − x_j, j = 0 … n−1
  [[nodiscard]] Eigen::Index size() const { return h.size(); }
  [[nodiscard]] Eigen::Index next(Eigen::Index i) const { return (i + 1) % size(); }
  [[nodiscard]] Eigen::Index previous(Eigen::Index i) const { return (i + size() - 1) % size(); }
};

Ring ring_of(const Vector& knots) { return Ring{knot_spacings(knots)}; }

// Continuity of the slope at every knot: B·δ = D·β, with δ the second derivatives.
void slope_conditions(const Ring& ring, RowMatrix& b, RowMatrix& d) {
  const Eigen::Index n = ring.size();
  b = RowMatrix::Zero(n, n);
  d = RowMatrix::Zero(n, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const Eigen::Index before = ring.previous(i);
    const Eigen::Index after = ring.next(i);
    const double h_before = ring.h(before);
    const double h_after = ring.h(i);
    b(i, before) += h_before / 6.0;
    b(i, i) += (h_before + h_after) / 3.0;
    b(i, after) += h_after / 6.0;
    d(i, before) += 1.0 / h_before;
    d(i, i) -= 1.0 / h_before + 1.0 / h_after;
    d(i, after) += 1.0 / h_after;
  }
}

// F = B⁻¹·D: the second derivatives at the knots from the knot values. B is symmetric and
// strictly diagonally dominant, hence positive definite.
RowMatrix second_derivative_map(const Ring& ring, RowMatrix* d_out = nullptr) {
  RowMatrix b;
  RowMatrix d;
  slope_conditions(ring, b, d);
  const Eigen::LLT<RowMatrix> factor(b);
  if (factor.info() != Eigen::Success) {
    internal_fault("cyclic spline: slope conditions not positive definite");
  }
  RowMatrix f = factor.solve(d);
  if (d_out != nullptr) {
    *d_out = std::move(d);
  }
  return f;
}

}  // namespace

Expected<CyclicBasis> CyclicBasis::from_knots(Vector knots) {
  if (auto checked = check_knot_grid(knots, min_cyclic_knots, "cyclic"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return CyclicBasis(std::move(knots));
}

RowMatrix CyclicBasis::evaluate(const VectorRef& x, int derivative) const {
  const Ring ring = ring_of(knots_);
  const RowMatrix f = second_derivative_map(ring);
  const Eigen::Index n = ring.size();
  const double lo = knots_(0);
  const double hi = knots_(knots_.size() - 1);
  RowMatrix basis = RowMatrix::Zero(x.size(), n);
  for (Eigen::Index r = 0; r < x.size(); ++r) {
    const double value = wrap_into(x(r), lo, hi);
    if (std::isnan(value)) {
      basis.row(r).setConstant(std::nan(""));
      continue;
    }
    const Eigen::Index j = find_interval(knots_, value);
    const Eigen::Index j1 = ring.next(j);
    const double h = ring.h(j);
    const double a = knots_(j + 1) - value;  // distance to the right knot
    const double b = value - knots_(j);      // distance to the left knot
    double w_left = 0.0;                     // weights of β_j, β_{j+1}, δ_j, δ_{j+1}
    double w_right = 0.0;
    double c_left = 0.0;
    double c_right = 0.0;
    if (derivative == 0) {
      w_left = a / h;
      w_right = b / h;
      c_left = (a * a * a / h - a * h) / 6.0;
      c_right = (b * b * b / h - b * h) / 6.0;
    } else if (derivative == 1) {
      w_left = -1.0 / h;
      w_right = 1.0 / h;
      c_left = (h - 3.0 * a * a / h) / 6.0;
      c_right = (3.0 * b * b / h - h) / 6.0;
    } else {
      c_left = a / h;
      c_right = b / h;
    }
    basis.row(r) = c_left * f.row(j) + c_right * f.row(j1);
    basis(r, j) += w_left;
    basis(r, j1) += w_right;
  }
  return basis;
}

RowMatrix CyclicBasis::penalty() const {
  RowMatrix d;
  const RowMatrix f = second_derivative_map(ring_of(knots_), &d);
  const RowMatrix s = d.transpose() * f;  // Dᵀ·B⁻¹·D
  return (s + s.transpose()) / 2.0;
}

Expected<CyclicBasis> place_cyclic_knots(const VectorRef& values, std::size_t k,
                                         const std::optional<Period>& period) {
  if (k < min_cyclic_knots) {
    return std::unexpected(
        invalid_parameter("cyclic spline needs k ≥ 4 (got " + std::to_string(k) + ")"));
  }
  if (!period) {
    auto basis = place_knots(values, k);
    if (!basis) {
      return std::unexpected(std::move(basis.error()));
    }
    return CyclicBasis::from_knots(basis->knots());
  }
  const auto [lo, hi] = *period;
  if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo < hi)) {
    return std::unexpected(
        invalid_parameter("cyclic term: period must be finite with lo < hi; got (" +
                          format_float(lo) + ", " + format_float(hi) + ")"));
  }
  Vector wrapped(values.size());
  for (Eigen::Index r = 0; r < values.size(); ++r) {
    wrapped(r) = wrap_into(values(r), lo, hi);
  }
  auto basis = place_knots(wrapped, k);
  if (!basis) {
    return std::unexpected(std::move(basis.error()));
  }
  Vector knots = basis->knots();
  knots(0) = lo;
  knots(knots.size() - 1) = hi;
  return CyclicBasis::from_knots(std::move(knots));
}

}  // namespace krelm
