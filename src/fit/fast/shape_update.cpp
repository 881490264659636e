// The shape grid of a pass and the Newton step between passes.
#include "shape_update.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "../../family/glm_family.hpp"
#include "../../linalg.hpp"
#include "../../outer/outer_newton.hpp"
#include "../../score/shape_families.hpp"

namespace krelm {

namespace {

// Points per component: offsets −h, 0, +h.
constexpr Eigen::Index points_per_component = 3;

Eigen::Index grid_size(Eigen::Index components) {
  Eigen::Index size = 1;
  for (Eigen::Index k = 0; k < components; ++k) {
    size *= points_per_component;
  }
  return size;
}

// The shapes at grid point `index`: component k moves by (digit_k − 1)·h, where digit_k is
// the k-th base-3 digit of the index counted from the last component.
Vector grid_point(const Vector& shapes, Eigen::Index index) {
  Vector point = shapes;
  for (Eigen::Index k = shapes.size() - 1; k >= 0; --k) {
    const Eigen::Index digit = index % points_per_component;
    index /= points_per_component;
    point(k) += static_cast<double>(digit - 1) * shape_grid_step;
  }
  return point;
}

// Index of the grid point with component offsets `digits` (each 0, 1 or 2).
Eigen::Index grid_index(const Eigen::Ref<const Eigen::VectorXi>& digits) {
  Eigen::Index index = 0;
  for (Eigen::Index k = 0; k < digits.size(); ++k) {
    index = index * points_per_component + digits(k);
  }
  return index;
}

}  // namespace

std::size_t fast_shape_count(FamilyKind kind) {
  return traits_of(kind).driver == FitDriver::ShapeAware ? shape_component_count(kind) : 0;
}

Vector shape_grid_loglik(FamilyKind kind, const Vector& shapes, const Vector& y, const Vector& mu,
                         std::span<const double> prior_weights) {
  const Eigen::Index points = grid_size(shapes.size());
  Vector loglik(points);
  for (Eigen::Index index = 0; index < points; ++index) {
    const Vector point = grid_point(shapes, index);
    const double unit_scale = shape_score_scale(kind, point);
    const double family_deviance = deviance(shape_pirls_family(kind, point), y, mu, prior_weights);
    loglik(index) = shape_saturated_loglik(kind, point, y) - family_deviance / (2.0 * unit_scale);
  }
  return loglik;
}

Vector shape_newton_step(FamilyKind kind, const Vector& shapes, const Vector& grid_loglik,
                         const ShapeCriterionTerms& terms, double max_step) {
  const Eigen::Index q = shapes.size();
  Vector criterion(grid_loglik.size());
  for (Eigen::Index index = 0; index < grid_loglik.size(); ++index) {
    const double phi = shape_score_scale(kind, grid_point(shapes, index));
    criterion(index) = -grid_loglik(index) + terms.penalty_quadratic / (2.0 * phi) -
                       (terms.null_space_dim / 2.0) * std::log(2.0 * std::numbers::pi * phi);
  }
  const auto at = [&](Eigen::Index k, int offset_k, Eigen::Index l, int offset_l) {
    Eigen::VectorXi digits = Eigen::VectorXi::Ones(q);
    digits(k) += offset_k;
    digits(l) += offset_l;
    return criterion(grid_index(digits));
  };
  const double h = shape_grid_step;
  Vector gradient(q);
  RowMatrix hessian(q, q);
  for (Eigen::Index k = 0; k < q; ++k) {
    // C(s ± h·e_k): the second offset is on the same component with 0 added.
    gradient(k) = (at(k, 1, k, 0) - at(k, -1, k, 0)) / (2.0 * h);
    hessian(k, k) = (at(k, 1, k, 0) - 2.0 * at(k, 0, k, 0) + at(k, -1, k, 0)) / (h * h);
    for (Eigen::Index l = 0; l < k; ++l) {
      hessian(k, l) =
          (at(k, 1, l, 1) - at(k, 1, l, -1) - at(k, -1, l, 1) + at(k, -1, l, -1)) / (4.0 * h * h);
      hessian(l, k) = hessian(k, l);
    }
  }
  auto solved = lu_solve(repair_hessian(hessian), Vector(-gradient));
  Vector step = solved ? *std::move(solved) : Vector(-gradient);
  const double largest = step.cwiseAbs().maxCoeff();
  if (!std::isfinite(largest)) {
    return Vector::Zero(q);  // a non-finite sum gives no direction: keep the shapes
  }
  if (largest > max_step) {
    step *= max_step / largest;
  }
  return step;
}

}  // namespace krelm
