// The shape step between passes: exact Newton on a quadratic log-likelihood (central
// differences are exact there), the cap on its size, and a downhill step where the sums
// curve the wrong way.
#include "fit/fast/shape_update.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace krelm {
namespace {

// ℓ at the 3^q grid around `shapes` (last component fastest) for ℓ(s) = −½(s − s*)ᵀA(s − s*).
Vector quadratic_grid(const Vector& shapes, const Vector& optimum, const RowMatrix& curvature) {
  const Eigen::Index q = shapes.size();
  const Eigen::Index points = q == 1 ? 3 : 9;
  Vector grid(points);
  for (Eigen::Index index = 0; index < points; ++index) {
    Vector point = shapes;
    Eigen::Index rest = index;
    for (Eigen::Index k = q - 1; k >= 0; --k) {
      point(k) += static_cast<double>(rest % 3 - 1) * shape_grid_step;
      rest /= 3;
    }
    const Vector offset = point - optimum;
    grid(index) = -0.5 * offset.dot(curvature * offset);
  }
  return grid;
}

struct StepCase {
  const char* label;
  FamilyKind family;  // NegBin and TDist score at φ_V = 1: the criterion is −ℓ plus constants
  Vector shapes;
  Vector optimum;
  RowMatrix curvature;
  Vector expected_step;
};

TEST(ShapeNewtonStep, ReachesTheOptimumOfAQuadraticWithinTheCap) {
  const RowMatrix coupled{{400.0, 150.0}, {150.0, 100.0}};
  const std::array cases = {
      StepCase{"one component", FamilyKind::NegBin, Vector{{0.5}}, Vector{{1.1}},
               RowMatrix{{300.0}}, Vector{{0.6}}},
      StepCase{"two coupled components", FamilyKind::TDist, Vector{{0.0, 1.0}}, Vector{{-0.3, 0.4}},
               coupled, Vector{{-0.3, -0.6}}},
      StepCase{"capped at one, direction kept", FamilyKind::TDist, Vector{{0.0, 1.0}},
               Vector{{-1.0, 5.0}}, RowMatrix::Identity(2, 2) * 50.0, Vector{{-0.25, 1.0}}},
  };
  const ShapeCriterionTerms terms{2.5, 1.0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Vector grid = quadratic_grid(c.shapes, c.optimum, c.curvature);
    const Vector step = shape_newton_step(c.family, c.shapes, grid, terms, 1.0);
    ASSERT_EQ(step.size(), c.expected_step.size());
    for (Eigen::Index k = 0; k < step.size(); ++k) {
      // Second differences over h = 1e-3 of values near 1e2 lose about ε·1e2/h² ≈ 2e-8.
      EXPECT_NEAR(step(k), c.expected_step(k), 1e-6);
    }
  }
}

TEST(ShapeNewtonStep, GoesUphillInLikelihoodWhereTheSumsCurveTheWrongWay) {
  // ℓ convex in s: the repaired Hessian still gives a step that raises ℓ, capped at 1.
  const Vector shapes{{0.2}};
  const Vector grid = quadratic_grid(shapes, Vector{{0.0}}, RowMatrix{{-10.0}});
  const Vector step = shape_newton_step(FamilyKind::NegBin, shapes, grid, {}, 1.0);
  EXPECT_NEAR(step(0), 1.0, 1e-12);  // ℓ grows away from 0, so the step moves s up
}

}  // namespace
}  // namespace krelm
