// The working-model REML score: on a Gaussian model it is the exact REML score, computed
// from the p × p statistics alone.
#include "fit/fast/working_reml.hpp"

#include <gtest/gtest.h>

#include "../../support/test_models.hpp"
#include "score/envelope.hpp"
#include "score/score_context.hpp"

namespace krelm {
namespace {

TEST(WorkingReml, GaussianScoreEqualsTheExactScore) {
  const auto data = testing::simulate(FamilyKind::Gaussian, 200);
  Design design = testing::cr_design_of(data.x, 8);
  const auto stats =
      working_statistics(FamilyKind::Gaussian, design.model_matrix, data.y, {}, {}, {});
  ASSERT_TRUE(stats.has_value());
  const PenaltyLogDet logdet = PenaltyLogDet::create(design.penalties);
  std::vector<RowMatrix> penalties;
  for (const auto& block : design.penalties) {
    penalties.push_back(block.matrix);
  }
  const WorkingModel model{*stats, penalties, logdet, design.null_space_dim, true};
  const ScoreContext context = make_score_context(FamilyKind::Gaussian, design, data.y, {});
  for (const double rho : {-3.0, 0.0, 4.0}) {
    SCOPED_TRACE(rho);
    const Vector at = Vector::Constant(1, rho);
    const auto working = working_reml_score(model, at);
    const auto exact = laml_score(context, at);
    ASSERT_TRUE(working.has_value() && exact.has_value());
    // Same formula; the RSS comes from zᵀWz − 2βᵀXᵀWz + βᵀXᵀWXβ instead of the residuals,
    // which costs a few ε·yᵀy of cancellation.
    EXPECT_NEAR(working->value, exact->value, 1e-8 * std::abs(exact->value));
    EXPECT_NEAR(working->gradient(0), exact->gradient(0),
                1e-7 * (1.0 + std::abs(exact->gradient(0))));
  }
}

TEST(WorkingReml, DegenerateProfiledFitGivesTheSentinel) {
  // Two rows and a 3-column model: an interpolating fit, RSS 0.
  WorkingStatistics stats = empty_statistics(3);
  stats.n = 2;
  const std::vector<RowMatrix> penalties = {RowMatrix::Identity(3, 3)};
  const PenaltyLogDet logdet = PenaltyLogDet::create({PenaltyBlock{penalties[0], 3, 0.0}});
  const WorkingModel model{stats, penalties, logdet, 0, true};
  const auto score = working_reml_score(model, Vector::Zero(1));
  ASSERT_TRUE(score.has_value());
  EXPECT_EQ(score->value, degenerate_score);
  EXPECT_EQ(score->gradient(0), 0.0);
}

}  // namespace
}  // namespace krelm
