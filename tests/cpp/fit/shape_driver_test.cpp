// The shape-aware driver: its checks in their order, the starting vector, and a fitted
// record whose ϑ̂ minimises the shape score and whose scale and covariance follow the
// family's table.
#include "fit/shape_driver.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "cholesky_inverse.hpp"
#include "fit/post_fit.hpp"
#include "score/shape_families.hpp"
#include "shape_data.hpp"

namespace krelm {
namespace {

// Tests the shape-aware driver from its input checks to its fitted record: check_shape_aware_data
// must report the first failing check in a fixed order, shape_start_vector must put one zero ρ per
// penalty ahead of the transformed shape parameters, and fit_shape_aware must return a record
// whose joint estimate is a local minimum of the shape score. Small builders make Family values
// for the negative binomial, t and Tweedie cases. Each table test loops over its cases under
// SCOPED_TRACE, so a failure names its case. The record test rebuilds a score context from the
// same data and design and compares the record with a direct refit at its estimate.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Each builder sets the kind and that family's shape fields only; every other Family field keeps
// its default.
Family negbin(double theta) {
  Family family;
  family.kind = FamilyKind::NegBin;
  family.theta = theta;
  return family;
}
Family tdist(double nu, double sigma2) {
  Family family;
  family.kind = FamilyKind::TDist;
  family.nu = nu;
  family.sigma2 = sigma2;
  return family;
}
Family tweedie(double power, double phi) {
  Family family;
  family.kind = FamilyKind::Tweedie;
  family.power = power;
  family.phi = phi;
  return family;
}

// One row of the check table: the family and x row count passed in, at most one response
// overwritten before the call, optional prior weights, and the exact expected message.
struct CheckCase {
  const char* label;
  Family family;
  std::size_t x_rows;
  Eigen::Index bad_row;  // -1: y unchanged
  double bad_y;
  std::optional<Vector> weights;
  const char* message;  // empty: accepted
};

TEST(CheckShapeAwareData, ReportsTheFirstFailingCheckInOrder) {
  const Vector short_weights = Vector::Ones(4);
  Vector negative_weight = Vector::Ones(20);
  negative_weight(3) = -0.5;
  // The cases pin the order: row count, then weight length, then the family's shape parameters,
  // then the response's domain, then finiteness, then weight values. "weights before theta" has
  // short weights, a NaN θ and a negative y at once, yet only the weight length may be reported. A
  // NaN y passes NegBin's y ≥ 0 test because every comparison with NaN is false, so the finite
  // check catches it.
  const std::array cases = {
      CheckCase{"valid", negbin(2.0), 20, -1, 0.0, std::nullopt, ""},
      CheckCase{"rows before weights", negbin(2.0), 21, -1, 0.0, short_weights,
                "x and y must have the same number of rows; got x.nrows()=21, y.len()=20"},
      CheckCase{"weights before theta", negbin(nan), 20, 4, -1.0, short_weights,
                "prior_weights length must match x rows; got weights.len()=4, x.nrows()=20"},
      CheckCase{"NaN theta", negbin(nan), 20, -1, 0.0, std::nullopt,
                "NegBin overdispersion init_theta must be a positive finite scalar (small θ → "
                "high variance, large θ → Poisson limit); got init_theta=NaN"},
      CheckCase{"infinite theta before the response", negbin(inf), 20, 4, -1.0, std::nullopt,
                "NegBin overdispersion init_theta must be a positive finite scalar (small θ → "
                "high variance, large θ → Poisson limit); got init_theta=inf"},
      CheckCase{"negbin response", negbin(2.0), 20, 4, -1.0, std::nullopt,
                "NegBin requires y ≥ 0; got y=-1 at row 4"},
      CheckCase{"tweedie phi", tweedie(1.5, 0.0), 20, 4, -1.0, std::nullopt,
                "Tweedie dispersion init_phi must be a positive finite scalar; got init_phi=0"},
      CheckCase{"tweedie response", tweedie(1.5, 1.0), 20, 4, -1.0, std::nullopt,
                "Tweedie requires y ≥ 0; got y=-1 at row 4"},
      CheckCase{"nu bound is strict", tdist(2.0, 1.0), 20, -1, 0.0, std::nullopt,
                "scat/TDist degrees-of-freedom init_nu must be > 2 (finite variance); got "
                "init_nu=2"},
      CheckCase{"nu before sigma2", tdist(inf, 0.0), 20, -1, 0.0, std::nullopt,
                "scat/TDist degrees-of-freedom init_nu must be > 2 (finite variance); got "
                "init_nu=inf"},
      CheckCase{"sigma2", tdist(2.5, -1.0), 20, -1, 0.0, std::nullopt,
                "scat/TDist scale init_sigma2 must be a positive finite scalar; got "
                "init_sigma2=-1"},
      CheckCase{"tdist takes any real response", tdist(2.5, 1.0), 20, 4, -1.0, std::nullopt, ""},
      CheckCase{"NaN passes the negbin domain, not the finite check", negbin(2.0), 20, 2, nan,
                std::nullopt, "y must be finite; got y=NaN at row 2"},
      CheckCase{"infinite t response", tdist(5.0, 1.0), 20, 2, -inf, std::nullopt,
                "y must be finite; got y=-inf at row 2"},
      CheckCase{"negative weight", tweedie(1.5, 1.0), 20, -1, 0.0, negative_weight,
                "weights must be finite and non-negative; got weight=-0.5 at row 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The base response runs from 0 to 5 in 20 steps, finite and non-negative, so it passes every
    // family's checks unless a case overwrites one row.
    Vector y = Vector::LinSpaced(20, 0.0, 5.0);
    if (c.bad_row >= 0) {
      y(c.bad_row) = c.bad_y;
    }
    const auto checked = check_shape_aware_data(c.family, c.x_rows, y, c.weights);
    // An empty message marks a case that must be accepted; if it is rejected, the streamed error
    // text shows why.
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(checked.has_value()) << error_message(checked.error());
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_TRUE(std::holds_alternative<InvalidParameter>(checked.error().value));
      EXPECT_EQ(error_message(checked.error()), c.message);
    }
  }
}

struct StartCase {
  const char* label;
  Family family;
  std::size_t penalty_count;
  Vector expected;
};

TEST(ShapeStartVector, StartsRhoAtZeroAndTransformsTheShapes) {
  // Each expected vector holds the ρ entries first, then the shape transforms: log θ for NegBin;
  // log φ and then log((p − 1)/(2 − p)) for Tweedie, so p = 1.4 gives log(0.4/0.6); log σ² and
  // then log(ν − 2) for t, so ν = 2.5 gives log 0.5 and ν = 3 gives 0.
  const std::array cases = {
      StartCase{"negbin default", negbin(2.0), 1, Vector{{0.0, std::log(2.0)}}},
      StartCase{"tweedie default", tweedie(1.5, 1.0), 1, Vector{{0.0, 0.0, 0.0}}},
      StartCase{"tweedie", tweedie(1.4, 2.0), 1,
                Vector{{0.0, std::log(2.0), std::log((1.4 - 1.0) / (2.0 - 1.4))}}},
      StartCase{"tdist nu = 2.5", tdist(2.5, 1.0), 1, Vector{{0.0, 0.0, std::log(0.5)}}},
      StartCase{"one rho per penalty", negbin(2.0), 3, Vector{{0.0, 0.0, 0.0, std::log(2.0)}}},
      StartCase{"no penalty", tdist(3.0, 2.0), 0, Vector{{std::log(2.0), 0.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(shape_start_vector(c.family, c.penalty_count), c.expected);
  }
}

struct DriverCase {
  const char* label;
  Family family;
  LinkKind link;
};

class FitShapeAware : public ::testing::TestWithParam<DriverCase> {};

// ϑ̂ minimises the score V(ϑ) = shape_score_value(refit at ϑ); the record reports V(ϑ̂),
// the scale of the family's table and vcov = A⁻¹ of the final fit, times φ for Tweedie only:
// θ and σ² are no dispersions.
TEST_P(FitShapeAware, ReturnsTheScoreMinimumAndAConsistentRecord) {
  const DriverCase& c = GetParam();
  const auto data = testing::simulate_shape(c.family.kind, 500);
  // One ρ, matching the single penalty of the cr design built next.
  const Vector start = shape_start_vector(c.family, 1);
  const auto fitted = fit_shape_aware(c.family.kind, testing::cr_design_of(data.x, 10),
                                      {.x_rows = 500, .y = data.y}, start);
  ASSERT_TRUE(fitted.has_value()) << fitted.error().display();
  EXPECT_TRUE(fitted->converged);
  EXPECT_EQ(fitted->link_kind, c.link);
  EXPECT_EQ(fitted->n, 500U);
  const auto shapes = static_cast<Eigen::Index>(shape_component_count(c.family.kind));
  ASSERT_EQ(fitted->shape_params.size(), shapes);
  EXPECT_EQ(fitted->lambda(0), std::exp(fitted->rho(0)));

  // A second design from the same x and knot count gives a context matching the driver's, which
  // the exact score comparison below needs.
  Design design = testing::cr_design_of(data.x, 10);
  const ScoreContext context = make_score_context(c.family.kind, design, data.y, {});
  const auto family = make_shape_family(c.family.kind);
  // The joint vector has the same layout as the start vector: ρ first, then the shape parameters.
  Vector estimate(1 + shapes);
  estimate << fitted->rho, fitted->shape_params;
  const auto score_at = [&](const Vector& joint) {
    return shape_score_value(context, *family, *family->fit_at(context, joint), joint);
  };
  EXPECT_DOUBLE_EQ(score_at(estimate), fitted->reml_value);
  // Moving any one component by ±0.05 must not lower the score. This checks a local minimum one
  // coordinate at a time.
  for (Eigen::Index i = 0; i < estimate.size(); ++i) {
    for (const double shift : {-0.05, 0.05}) {
      Vector moved = estimate;
      moved(i) += shift;
      EXPECT_GE(score_at(moved), fitted->reml_value) << "component " << i << " shift " << shift;
    }
  }

  // The scale is exp of the first shape parameter, which is θ, σ² or φ by family; only Tweedie's
  // is floored at 1e-6. The comparison is exact, so the driver must compute it the same way.
  const double expected_scale = c.family.kind == FamilyKind::Tweedie
                                    ? std::max(std::exp(fitted->shape_params(0)), 1e-6)
                                    : std::exp(fitted->shape_params(0));
  EXPECT_EQ(fitted->scale, expected_scale);
  const auto final_fit = family->fit_at(context, estimate);
  const RowMatrix inverse = inverse_from_cholesky(final_fit->chol_factor);
  // Only Tweedie's φ is a dispersion, so only its covariance is scaled; NegBin and t keep the bare
  // A⁻¹.
  const double dispersion = c.family.kind == FamilyKind::Tweedie ? expected_scale : 1.0;
  EXPECT_TRUE(fitted->vcov.isApprox(dispersion * inverse, 1e-12));
  EXPECT_EQ(fitted->beta, final_fit->beta);
  // With one smooth term, the term's edf is the total less the intercept's one degree of freedom.
  EXPECT_NEAR(fitted->edf_per_term(0), fitted->edf_total - 1.0, 1e-9);
}

// Each label doubles as the test-name suffix, so it must stay a valid gtest name (letters, digits
// and underscores).
INSTANTIATE_TEST_SUITE_P(Families, FitShapeAware,
                         ::testing::Values(DriverCase{"negbin", negbin(2.0), LinkKind::Log},
                                           DriverCase{"tdist", tdist(5.0, 1.0), LinkKind::Identity},
                                           DriverCase{"tweedie", tweedie(1.5, 1.0), LinkKind::Log}),
                         [](const ::testing::TestParamInfo<DriverCase>& case_info) {
                           return case_info.param.label;
                         });

// A record with a non-finite coefficient or score never claims convergence.
TEST(JointFitRecord, NeverReportsConvergenceForNonFiniteNumbers) {
  // Each record comes from an outer result built with its last field set to true. Only the
  // overwritten β₀ and the given score differ between calls, so converged must drop when either is
  // non-finite.
  const auto data = testing::simulate_shape(FamilyKind::NegBin, 100);
  Design design = testing::cr_design_of(data.x, 6);
  const ScoreContext context = make_score_context(FamilyKind::NegBin, design, data.y, {});
  const NegBinShape family;
  const Vector joint{{0.0, std::log(3.0)}};
  const auto make = [&](double beta0, double value) {
    // The fit at the fixed joint vector is dereferenced without a check, so this setup must stay
    // one that fit_at accepts.
    JointFit joint_fit{OuterResult{joint, value, 0.0, 2, true}, *family.fit_at(context, joint)};
    joint_fit.fit.beta(0) = beta0;
    return *joint_fit_record(context, std::move(joint_fit), 3.0, LinkKind::Log, 100, Predictor{});
  };
  EXPECT_TRUE(make(0.5, 10.0).converged);
  EXPECT_FALSE(make(nan, 10.0).converged);
  EXPECT_FALSE(make(0.5, inf).converged);
}

}  // namespace
}  // namespace krelm
