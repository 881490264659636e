// The outer Newton loop on synthetic scores: convergence tests, step cap, failed line
// search, iteration cap, Hessian repair, trials judged on a value function.
#include "outer/outer_newton.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace krelm {
namespace {

ScoreEval quadratic(const Vector& rho, const Vector& centre, double curvature) {
  const Vector d = rho - centre;
  return {0.5 * curvature * d.squaredNorm() + 1.0, curvature * d,
          RowMatrix::Identity(rho.size(), rho.size()) * curvature};
}

TEST(OuterNewton, ConvergesOnAQuadratic) {
  const Vector centre = Vector::LinSpaced(2, 1.0, -2.0);
  const auto result = outer_newton(
      [&](const Vector& rho) -> Expected<ScoreEval> { return quadratic(rho, centre, 2.0); },
      Vector::Zero(2));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->converged);
  EXPECT_LT((result->rho - centre).norm(), 1e-8);
}

TEST(OuterNewton, AlreadyStationaryStartReturnsWithoutIterating) {
  const auto result = outer_newton(
      [](const Vector& rho) -> Expected<ScoreEval> { return quadratic(rho, rho, 1.0); },
      Vector::Zero(1));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->iters, 0U);
  EXPECT_TRUE(result->converged);
}

TEST(OuterNewton, CapsTheStepAtFive) {
  std::vector<double> trials;
  const Vector centre = Vector::Constant(1, 100.0);
  (void)outer_newton(
      [&](const Vector& rho) -> Expected<ScoreEval> {
        trials.push_back(rho(0));
        return quadratic(rho, centre, 1.0);
      },
      Vector::Zero(1));
  ASSERT_GE(trials.size(), 2U);
  EXPECT_EQ(trials[1], 5.0);
}

TEST(OuterNewton, FailedLineSearchEndsWithoutError) {
  // A score that rejects every trial: converged only if the gradient is already small.
  int calls = 0;
  const auto result = outer_newton(
      [&](const Vector& /*rho*/) -> Expected<ScoreEval> {
        if (calls++ == 0) {
          return ScoreEval{1.0, Vector::Constant(1, 1.0), RowMatrix::Identity(1, 1)};
        }
        return std::unexpected(singular_system("trial"));
      },
      Vector::Zero(1));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->converged);
  EXPECT_EQ(result->iters, 1U);
  EXPECT_EQ(calls, 11);  // the start, then α = 1, 1/2, …, 1/512
}

TEST(OuterNewton, ReturnsAnUnconvergedResultAfterFiftyAcceptedSteps) {
  // A score that keeps decreasing along ρ without a minimum: every step of 5 is accepted.
  const auto result = outer_newton(
      [](const Vector& rho) -> Expected<ScoreEval> {
        return ScoreEval{-rho(0), Vector::Constant(1, -1.0), RowMatrix::Identity(1, 1)};
      },
      Vector::Zero(1));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->converged);
  EXPECT_EQ(result->iters, 50U);
  EXPECT_EQ(result->rho(0), 50.0);  // unit steps: g = −1 against a unit Hessian
  EXPECT_EQ(result->grad_norm, 1.0);
}

TEST(OuterNewton, StopsWithInterruptedWhenTheHookAsks) {
  const auto descending = [](const Vector& rho) -> Expected<ScoreEval> {
    return ScoreEval{-rho(0), Vector::Constant(1, -1.0), RowMatrix::Identity(1, 1)};
  };
  int asked = 0;
  const IterationHook stop_on_third = [&asked] { return ++asked == 3; };
  const auto stopped = outer_newton(descending, Vector::Zero(1), stop_on_third);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(is_interrupted(stopped.error()));

  // An evaluation that reports the interrupt ends the search at once instead of shortening
  // the step as a failed trial would.
  int calls = 0;
  const auto interrupted_score = [&calls](const Vector& rho) -> Expected<ScoreEval> {
    if (++calls > 1) {
      return std::unexpected(interrupted());
    }
    return ScoreEval{-rho(0), Vector::Constant(1, -1.0), RowMatrix::Identity(1, 1)};
  };
  const auto reported = outer_newton(interrupted_score, Vector::Zero(1));
  ASSERT_FALSE(reported.has_value());
  EXPECT_TRUE(is_interrupted(reported.error()));
  EXPECT_EQ(calls, 2);
}

// A score whose Newton steps are capped (the minimum lies 12 away), so the search takes
// several reported steps before it converges.
TEST(OuterNewton, ReportsEachAcceptedStepWithoutChangingTheSearch) {
  const Vector centre = Vector::Constant(1, 12.0);
  const ScoreFunction score = [&](const Vector& rho) -> Expected<ScoreEval> {
    return quadratic(rho, centre, 2.0);
  };
  std::vector<OuterProgress> records;
  const IterationHook reporting([] { return false; },
                                [&records](const OuterProgress& at) { records.push_back(at); });
  const auto reported = outer_newton(score, Vector::Zero(1), reporting);
  const auto silent = outer_newton(score, Vector::Zero(1), [] { return false; });
  ASSERT_TRUE(reported.has_value());
  ASSERT_TRUE(silent.has_value());
  EXPECT_EQ(reported->rho(0), silent->rho(0));
  EXPECT_EQ(reported->value, silent->value);
  EXPECT_EQ(reported->iters, silent->iters);

  ASSERT_EQ(records.size(), reported->iters + 1);  // the start, then one per accepted step
  EXPECT_EQ(records.front().iteration, 0U);
  EXPECT_EQ(records.front().score, 0.5 * 2.0 * 144.0 + 1.0);
  EXPECT_TRUE(std::isnan(records.front().change));
  EXPECT_EQ(records.front().grad_norm, 24.0);
  for (std::size_t i = 1; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].source, ProgressSource::OuterNewton);
    EXPECT_EQ(records[i].iteration, i);
    EXPECT_EQ(records[i].change, records[i].score - records[i - 1].score);
    EXPECT_LT(records[i].change, 0.0);
    EXPECT_LE(records[i].step, max_step_component);
    EXPECT_EQ(records[i].trials, 1U);  // every capped step on a convex quadratic is accepted
  }
  EXPECT_EQ(records[1].step, max_step_component);  // the first step is capped at 5
  EXPECT_EQ(records.back().score, reported->value);
  EXPECT_EQ(records.back().rho(0), reported->rho(0));
}

TEST(RepairHessian, FloorsEigenvalues) {
  RowMatrix one(1, 1);
  one << -3.0;
  EXPECT_EQ(repair_hessian(one)(0, 0), curvature_floor);
  RowMatrix two(2, 2);
  two << 1.0, 2.0, 2.0, 1.0;  // eigenvalues 3 and −1
  const RowMatrix repaired = repair_hessian(two);
  Eigen::SelfAdjointEigenSolver<RowMatrix> eigen(repaired);
  EXPECT_NEAR(eigen.eigenvalues()(0), curvature_floor, 1e-12);
  EXPECT_NEAR(eigen.eigenvalues()(1), 3.0, 1e-12);
}

// V = Σ√(1 + ρ_i²): far from 0 the Newton step −ρ(1 + ρ²) overshoots, so the line search
// rejects trials. Judged on a value function, they cost no derivatives and the steps stay
// the same; a trial whose full evaluation fails is still rejected.
TEST(OuterNewton, JudgesTrialsOnTheTrialValueWhenGiven) {
  const auto value_of = [](const Vector& rho) { return (1.0 + rho.array().square()).sqrt().sum(); };
  int full_evaluations = 0;
  bool fail_second_step = false;
  const ScoreFunction score = [&](const Vector& rho) -> Expected<ScoreEval> {
    ++full_evaluations;
    if (fail_second_step && rho(0) == 0.5) {  // the second accepted point of the search
      return std::unexpected(singular_system("derivatives failed"));
    }
    const Eigen::ArrayXd root = (1.0 + rho.array().square()).sqrt();
    const Vector gradient = (rho.array() / root).matrix();
    const RowMatrix hessian = root.cube().inverse().matrix().asDiagonal();
    return ScoreEval{value_of(rho), gradient, hessian};
  };
  const ValueFunction value = [&](const Vector& rho) -> Expected<double> { return value_of(rho); };
  const Vector start{{3.0, -2.0}};

  const auto plain = outer_newton(score, start);
  const int plain_evaluations = full_evaluations;
  full_evaluations = 0;
  const auto judged = outer_newton(score, start, {}, value);
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(judged.has_value());
  EXPECT_TRUE(judged->converged);
  EXPECT_EQ(judged->rho, plain->rho);
  EXPECT_EQ(judged->value, plain->value);
  EXPECT_EQ(judged->iters, plain->iters);
  EXPECT_EQ(static_cast<std::size_t>(full_evaluations), judged->iters + 1);
  EXPECT_GT(plain_evaluations, full_evaluations);

  fail_second_step = true;
  const auto failing_plain = outer_newton(score, start);
  const auto failing_judged = outer_newton(score, start, {}, value);
  ASSERT_TRUE(failing_plain.has_value());
  ASSERT_TRUE(failing_judged.has_value());
  EXPECT_EQ(failing_judged->rho, failing_plain->rho);
  EXPECT_EQ(failing_judged->iters, failing_plain->iters);
  EXPECT_NE(failing_judged->iters, judged->iters);  // the failure changed the path
}

TEST(OuterNewton, HoldsAFlatComponentStillWhenTheRulesAsk) {
  // ρ₁ barely moves V, and its gradient has the wrong sign, as rounding leaves it for a term
  // shrunk to its null space; ρ₀ sits in a quadratic well at 1.
  const auto score = [](const Vector& rho) -> Expected<ScoreEval> {
    RowMatrix hessian = RowMatrix::Zero(2, 2);
    hessian(0, 0) = 2.0;
    Vector gradient(2);
    gradient << 2.0 * (rho(0) - 1.0), -1e-5;
    return ScoreEval{(rho(0) - 1.0) * (rho(0) - 1.0) + 1.0 + 1e-6 * rho(1), gradient, hessian};
  };
  const auto held =
      outer_newton(score, Vector::Zero(2), {}, {}, OuterRules{.hold_flat_components = true});
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->converged);
  EXPECT_EQ(held->rho(1), 0.0);
  EXPECT_NEAR(held->rho(0), 1.0, 1e-12);
  EXPECT_EQ(held->iters, 1U);
  // By default the floored curvature turns that gradient into a capped step of 5 along ρ₁,
  // which shrinks the useful step along ρ₀ to 1/200 of its length.
  const auto plain = outer_newton(score, Vector::Zero(2));
  ASSERT_TRUE(plain.has_value());
  EXPECT_NE(plain->rho(1), 0.0);
}

}  // namespace
}  // namespace krelm
