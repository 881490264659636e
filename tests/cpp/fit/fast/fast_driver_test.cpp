// The fast driver: a one-pass Gaussian fit that equals the default method, agreement with
// the default method for the other families, and termination when the iteration cycles.
#include "fit/fast/fast_driver.hpp"

#include <gtest/gtest.h>

#include <array>

#include "../../support/test_models.hpp"
#include "fit/glm_driver.hpp"

namespace krelm {
namespace {

struct FastCase {
  const char* label;
  FamilyKind family;
  double fitted_tolerance;  // relative, on the linear predictor's spread
};

TEST(FitFast, AgreesWithTheDefaultMethod) {
  // The fast method maximises the working model's REML instead of the Laplace score; the
  // two optima agree closely but not exactly outside the Gaussian family.
  const std::array cases = {
      FastCase{"gaussian", FamilyKind::Gaussian, 1e-6},
      FastCase{"poisson", FamilyKind::Poisson, 2e-2},
      FastCase{"bernoulli", FamilyKind::Bernoulli, 5e-2},
      FastCase{"gamma", FamilyKind::Gamma, 2e-2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto data = testing::simulate(c.family, 500);
    const auto exact =
        fit_glm(c.family, testing::cr_design_of(data.x, 10), {.x_rows = 500, .y = data.y});
    const auto fast = fit_fast_in_memory(c.family, testing::cr_design_of(data.x, 10),
                                         {.x_rows = 500, .y = data.y});
    ASSERT_TRUE(exact.has_value() && fast.has_value()) << (fast ? "" : fast.error().display());
    EXPECT_TRUE(fast->converged);
    EXPECT_EQ(fast->method, FitMethod::Fast);
    const RowMatrix x = testing::cr_design_of(data.x, 10).model_matrix;
    const Vector eta_exact = x * exact->beta;
    const Vector eta_fast = x * fast->beta;
    const double spread = eta_exact.maxCoeff() - eta_exact.minCoeff();
    EXPECT_LT((eta_fast - eta_exact).cwiseAbs().maxCoeff(), c.fitted_tolerance * spread);
    EXPECT_NEAR(fast->edf_total, exact->edf_total, 0.05 * exact->edf_total);
    if (c.family == FamilyKind::Gaussian) {
      EXPECT_EQ(fast->n_iters, 1U);  // one pass over the rows
      EXPECT_NEAR(fast->rho(0), exact->rho(0), 1e-5);
      EXPECT_NEAR(fast->scale, exact->scale, 1e-8 * exact->scale);
    } else {
      EXPECT_LE(fast->n_iters, 15U);
    }
  }
}

TEST(FitFast, KeepsTheDataChecksOfTheDefaultMethod) {
  const auto data = testing::simulate(FamilyKind::Poisson, 50);
  Vector y = data.y;
  y(3) = -1.0;
  const auto fit = fit_fast_in_memory(FamilyKind::Poisson, testing::cr_design_of(data.x, 5),
                                      {.x_rows = 50, .y = y});
  ASSERT_FALSE(fit.has_value());
  EXPECT_EQ(error_message(fit.error()), "Poisson requires y ≥ 0; got y=-1 at row 3");
}

TEST(RhoStepsOscillate, FlagsNonContractingReversals) {
  struct Case {
    const char* label;
    double previous;
    double step;
    bool expected;
  };
  const std::array cases = {
      Case{"reversal of equal size", 1.0, -1.0, true},
      Case{"reversal that halves", 1.0, -0.4, false},
      Case{"same direction", 1.0, 0.9, false},
      Case{"no previous step", 0.0, 1.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(rho_steps_oscillate(Vector::Constant(1, c.previous), Vector::Constant(1, c.step)),
              c.expected);
  }
}

TEST(FitFast, StopsWhenThePassesCycle) {
  // A pass that ignores β and alternates between two data sets: the working models never
  // settle, so only the guard ends the iteration. It must return, unconverged, with a
  // bounded number of passes.
  const auto first = testing::simulate(FamilyKind::Poisson, 200, 1);
  const auto second = testing::simulate(FamilyKind::Poisson, 200, 2);
  Design design = testing::cr_design_of(first.x, 8);
  const RowMatrix x = design.model_matrix;
  std::size_t calls = 0;
  const PassFunction pass = [&](const PassPoint& at) {
    const Vector& y = (calls++ % 2 == 0) ? first.y : second.y;
    return working_statistics(FamilyKind::Poisson, x, y, {}, {}, at.beta);
  };
  const FastSettings settings;
  const auto fit = fit_fast(FamilyKind::Poisson,
                            FastDesign{design.predictor, design.penalties, design.null_space_dim},
                            pass, {}, settings);
  ASSERT_TRUE(fit.has_value()) << fit.error().display();
  EXPECT_EQ(fit->n_iters, calls);
  EXPECT_LE(calls, 1 + settings.max_iterations * (1 + settings.max_halvings));
}

}  // namespace
}  // namespace krelm
