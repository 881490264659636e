// The gradient of the Laplace score that each family's driver hands to the outer search,
// against central differences of refitted scores, on a design of three smooth terms: the
// exponential families through their envelope score, the shape families and the ordered
// categorical family through the joint score, the quantile family through its own score.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <utility>

#include "../support/test_models.hpp"
#include "../support/three_terms.hpp"
#include "cholesky_inverse.hpp"
#include "fit/quantile.hpp"
#include "inner/armijo.hpp"
#include "inner/pirls.hpp"
#include "score/envelope.hpp"
#include "score/shape_families.hpp"

namespace krelm {
namespace {

struct GradientCase {
  const char* label;
  FamilyKind kind;
  Vector shapes;  ///< the shape components after ρ (the thresholds for Ocat)
  /// Leading components whose reported entry holds the working weights W at their values
  /// (the envelope form); the rest are differences of refitted values or exact.
  Eigen::Index held_weights;
  double tolerance;  ///< relative, for the ρ components and analytic shape components
  /// Relative, for shape components that are themselves central differences of refitted
  /// values with step 1e-5: the inner tolerance's noise in V, divided by that step, is ten
  /// times what it is in the reference differences.
  double differenced_tolerance = 2e-5;
  double tau = 0.5;
};

/// The reported gradient completed with the part it holds fixed, and central differences
/// of the refitted value.
struct GradientPair {
  Vector completed;
  Vector differenced;
};

/// What a case exposes at a point ϑ: the reported gradient, V from a fresh fit, and the fit.
struct Probe {
  std::function<Vector(const Vector&)> reported;
  std::function<double(const Vector&)> value;
  std::function<InnerFit(const Vector&)> fit;
};

/// Step of the reference differences: the truncation error h²·V‴/6 stays near 1e-9 of the
/// components, while the inner fits' tolerances (a relative deviance change of 1e-9, a
/// coefficient change of 1e-7 for the quantile solver) put noise of order 1e-9·|V|/h into
/// them; 1e-4 balances the two.
constexpr double reference_step = 1e-4;

/// dV/dϑ_k = reported_k + ½·tr(A⁻¹·Xᵀ·diag(dw/dϑ_k)·X) for a component that holds W fixed:
/// the envelope form drops only the change of log det A through the weights. dw/dϑ_k comes
/// from the weights of the refits at ϑ ± h·e_k.
GradientPair gradient_pair(const Probe& probe, const RowMatrix& x, const Vector& point,
                           Eigen::Index held_weights) {
  Vector completed = probe.reported(point);
  Vector differenced(point.size());
  const InnerFit centre = held_weights > 0 ? probe.fit(point) : InnerFit{};
  for (Eigen::Index k = 0; k < point.size(); ++k) {
    Vector forward = point;
    forward(k) += reference_step;
    Vector backward = point;
    backward(k) -= reference_step;
    differenced(k) = (probe.value(forward) - probe.value(backward)) / (2.0 * reference_step);
    if (k < held_weights) {
      const Vector weight_slope =
          (probe.fit(forward).working_weights - probe.fit(backward).working_weights) /
          (2.0 * reference_step);
      const RowMatrix slope_gram = x.transpose() * weight_slope.asDiagonal() * x;
      completed(k) += 0.5 * *trace_with_inverse(centre.chol_factor, slope_gram, nullptr);
    }
  }
  return GradientPair{std::move(completed), std::move(differenced)};
}

GradientPair gradients_of(const GradientCase& c) {
  const Vector rho{{1.0, -0.5, 2.0}};
  switch (c.kind) {
    case FamilyKind::NegBin:
    case FamilyKind::TDist:
    case FamilyKind::Tweedie:
    case FamilyKind::Ocat: {
      const testing::JointScoreSetup setup =
          testing::joint_three_term_setup(c.kind, static_cast<std::size_t>(c.shapes.size()) + 2);
      const ScoreContext& context = setup.context;
      const ShapeFamily* family = setup.family.get();
      Vector joint(rho.size() + c.shapes.size());
      joint << rho, c.shapes;
      const Probe probe{
          [&](const Vector& at) { return shape_score_gradient(context, *family, at)->gradient; },
          [&](const Vector& at) { return *refitted_shape_score(context, *family, at); },
          [&](const Vector& at) { return *family->fit_at(context, at); }};
      return gradient_pair(probe, context.x, joint, c.held_weights);
    }
    case FamilyKind::Elf: {
      const auto data = testing::simulate(FamilyKind::Gaussian, 400);
      Design design = testing::three_term_design(data.x);
      const ElfScoreContext context = testing::elf_context_of(design, data.y, c.tau);
      const ElfProblem problem{.penalties = context.data.penalties,
                               .x = context.data.x,
                               .y = context.data.y,
                               .elf = context.elf,
                               .start_beta = &context.warm_start};
      const Probe probe{[&](const Vector& at) { return elf_laml_score(context, at)->gradient; },
                        [&](const Vector& at) { return elf_laml_score(context, at)->value; },
                        [&](const Vector& at) { return *elf_newton_fit(problem, at); }};
      return gradient_pair(probe, context.data.x, rho, c.held_weights);
    }
    default: {
      const auto data = testing::simulate(c.kind, 400);
      Design design = testing::three_term_design(data.x);
      const ScoreContext context = make_score_context(c.kind, design, data.y, {});
      // The families with weights held fixed are all fitted by PIRLS.
      const Probe probe{[&](const Vector& at) { return laml_score(context, at)->gradient; },
                        [&](const Vector& at) { return laml_score(context, at)->value; },
                        [&](const Vector& at) {
                          return *pirls(context.inner_data(), PirlsFamily{c.kind}, at,
                                        context.settings);
                        }};
      return gradient_pair(probe, context.x, rho, c.held_weights);
    }
  }
}

// Tolerances: 1e-7 where the reported gradient is exact once completed (the reference
// differences agree to a few 1e-9 there); 5e-6 for the quantile family, whose inner solver
// stops on a coefficient change of 1e-7 rather than 1e-9. The scaled t family's PIRLS
// iterates with the constant weights 1/σ², so its β̂ minimises the penalised least squares
// and not the penalised t deviance that the score holds stationary: its ρ components lack
// ½·∂Dp/∂β·dβ̂/dρ and agree to 2e-2 only.
TEST(ThreeTermScoreGradient, MatchesCentralDifferencesForEveryFamily) {
  const std::array cases = {
      GradientCase{"gaussian", FamilyKind::Gaussian, Vector(), 0, 1e-7},
      GradientCase{"binomial", FamilyKind::Bernoulli, Vector(), 3, 1e-7},
      GradientCase{"poisson", FamilyKind::Poisson, Vector(), 3, 1e-7},
      GradientCase{"quasipoisson", FamilyKind::QuasiPoisson, Vector(), 3, 1e-7},
      GradientCase{"quasibinomial", FamilyKind::QuasiBinomial, Vector(), 3, 1e-7},
      GradientCase{"gamma", FamilyKind::Gamma, Vector(), 3, 1e-7},
      GradientCase{"inverse_gaussian", FamilyKind::InverseGaussian, Vector(), 0, 1e-7},
      GradientCase{"negbin", FamilyKind::NegBin, Vector{{std::log(3.0)}}, 3, 1e-7},
      GradientCase{"tdist", FamilyKind::TDist, Vector{{std::log(0.3), std::log(3.0)}}, 3, 2e-2},
      GradientCase{"tweedie", FamilyKind::Tweedie, Vector{{std::log(1.2), 0.3}}, 5, 1e-7, 1e-7},
      GradientCase{"ocat R = 4", FamilyKind::Ocat, Vector{{0.0, 0.4}}, 3, 1e-7},
      GradientCase{"elf tau = 0.5", FamilyKind::Elf, Vector(), 3, 5e-6, 0.0, 0.5},
      GradientCase{"elf tau = 0.1", FamilyKind::Elf, Vector(), 3, 5e-6, 0.0, 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const GradientPair pair = gradients_of(c);
    ASSERT_EQ(pair.completed.size(), pair.differenced.size());
    const Eigen::Index rho_count = pair.completed.size() - c.shapes.size();
    for (Eigen::Index i = 0; i < pair.completed.size(); ++i) {
      const double tolerance = i < rho_count ? c.tolerance : c.differenced_tolerance;
      EXPECT_NEAR(pair.completed(i), pair.differenced(i),
                  tolerance * std::max(1.0, std::abs(pair.differenced(i))))
          << "component " << i;
    }
  }
}

}  // namespace
}  // namespace krelm
