// The score of ridged fits: its gradient is the derivative of V itself, working weights
// included, where the plain envelope gradient holds the weights fixed.
#include "score/weight_aware_score.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "../support/test_models.hpp"
#include "design/ridge_penalties.hpp"
#include "score/envelope.hpp"

namespace krelm {
namespace {

ScoreContext ridged_context(FamilyKind family, const testing::Simulated& data) {
  Design design = testing::cr_design_of(data.x, 8);
  EXPECT_TRUE(add_ridge_penalties(design, 1e-2).has_value());
  ScoreContext context = make_score_context(family, design, data.y, std::nullopt);
  context.settings.tol = 1e-13;  // the differences must see a converged β̂
  return context;
}

TEST(WeightAwareScore, GradientMatchesDifferencesOfTheValue) {
  struct Case {
    const char* label;
    FamilyKind family;
  };
  const std::array cases = {Case{"bernoulli", FamilyKind::Bernoulli},
                            Case{"poisson", FamilyKind::Poisson},
                            Case{"quasibinomial", FamilyKind::QuasiBinomial},
                            Case{"gamma (constant weights)", FamilyKind::Gamma}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ScoreContext context = ridged_context(c.family, testing::simulate(c.family, 300));
    for (const double rho : {-2.0, 1.0, 4.0}) {
      SCOPED_TRACE(rho);
      const auto score = weight_aware_score(context, Vector::Constant(1, rho));
      ASSERT_TRUE(score.has_value());
      ASSERT_EQ(score->gradient.size(), 1);  // the ridge block is not searched
      const double h = 1e-4;
      const double difference = (*weight_aware_value(context, Vector::Constant(1, rho + h)) -
                                 *weight_aware_value(context, Vector::Constant(1, rho - h))) /
                                (2 * h);
      EXPECT_NEAR(score->gradient(0), difference, 1e-6 * std::max(1.0, std::abs(difference)));
      EXPECT_EQ(score->value, *weight_aware_value(context, Vector::Constant(1, rho)));
    }
  }
}

TEST(WeightAwareScore, TheEnvelopeGradientMissesTheWeightsOfABinomialFit) {
  // Guards the test above: at this ρ the two gradients differ by far more than its tolerance.
  const ScoreContext context =
      ridged_context(FamilyKind::Bernoulli, testing::simulate(FamilyKind::Bernoulli, 300));
  const auto aware = weight_aware_score(context, Vector::Constant(1, 1.0));
  const auto envelope = laml_score(context, Vector::Zero(2) + Vector::Unit(2, 0));
  ASSERT_TRUE(aware.has_value() && envelope.has_value());
  EXPECT_GT(std::abs(aware->gradient(0) - envelope->gradient(0)), 1e-4);
}

}  // namespace
}  // namespace krelm
