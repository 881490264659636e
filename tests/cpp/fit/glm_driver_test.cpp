// The exponential-family driver: the returned ρ minimises the score, and the record is
// complete and consistent.
#include "fit/glm_driver.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "../support/test_models.hpp"
#include "score/envelope.hpp"

namespace krelm {
namespace {

struct DriverCase {
  const char* label;
  FamilyKind family;
};

// Seven exponential families, each fitted through the same driver on 400 simulated rows.
constexpr std::array driver_cases = {
    DriverCase{"gaussian", FamilyKind::Gaussian},
    DriverCase{"poisson", FamilyKind::Poisson},
    DriverCase{"quasipoisson", FamilyKind::QuasiPoisson},
    DriverCase{"bernoulli", FamilyKind::Bernoulli},
    DriverCase{"quasibinomial", FamilyKind::QuasiBinomial},
    DriverCase{"gamma", FamilyKind::Gamma},
    DriverCase{"inverse gaussian", FamilyKind::InverseGaussian},
};

// Checks the returned ρ against an independent laml_score evaluation on a freshly built design
// with the same 10-basis cr smooth.
TEST(FitGlm, ReturnedRhoMinimisesTheScore) {
  for (const auto& c : driver_cases) {
    SCOPED_TRACE(c.label);
    const auto data = testing::simulate(c.family, 400);
    const auto fit =
        fit_glm(c.family, testing::cr_design_of(data.x, 10), {.x_rows = 400, .y = data.y});
    ASSERT_TRUE(fit.has_value()) << fit.error().display();
    EXPECT_TRUE(fit->converged);
    // A second design is built for the score context because the first was handed to fit_glm.
    Design design = testing::cr_design_of(data.x, 10);
    const ScoreContext context = make_score_context(c.family, design, data.y, {});
    const auto at_optimum = laml_score(context, fit->rho);
    ASSERT_TRUE(at_optimum.has_value());
    // The reported REML value must equal the score recomputed at ρ̂.
    EXPECT_DOUBLE_EQ(at_optimum->value, fit->reml_value);
    // The gradient bound mixes a relative part, 5e-7 of |score|, with an absolute 1e-3.
    EXPECT_LT(std::abs(at_optimum->gradient(0)), 5e-7 * (std::abs(fit->reml_value) + 1.0) + 1e-3);
    // Moving the single ρ by ±0.1 must not lower the score, so ρ̂ is a local minimum along it.
    for (const double shift : {-0.1, 0.1}) {
      const Vector moved = fit->rho.array() + shift;
      EXPECT_GE(laml_score(context, moved)->value, fit->reml_value);
    }
    // λ is exp(ρ) exactly, not approximately.
    EXPECT_EQ(fit->lambda(0), std::exp(fit->rho(0)));
    // The smooth's edf is the total edf less one.
    EXPECT_NEAR(fit->edf_per_term(0), fit->edf_total - 1.0, 1e-9);
    EXPECT_EQ(fit->vcov.rows(), 10);
  }
}

// The first call has three faults: 21 x rows, 4 weights and a negative y. Only the row count is
// reported. Each later call fixes the fault just reported, showing the order rows, then weight
// length, then the response domain.
TEST(FitGlm, ChecksDataInOrder) {
  const auto data = testing::simulate(FamilyKind::Poisson, 20);
  Vector negative = data.y;
  negative(3) = -1.0;
  const auto rows = fit_glm(FamilyKind::Poisson, testing::cr_design_of(data.x, 5),
                            {.x_rows = 21, .y = negative, .weights = Vector::Ones(4)});
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(error_message(rows.error()),
            "x and y must have the same number of rows; got x.nrows()=21, y.len()=20");
  const auto weights = fit_glm(FamilyKind::Poisson, testing::cr_design_of(data.x, 5),
                               {.x_rows = 20, .y = negative, .weights = Vector::Ones(4)});
  EXPECT_EQ(error_message(weights.error()),
            "prior_weights length must match x rows; got weights.len()=4, x.nrows()=20");
  const auto domain =
      fit_glm(FamilyKind::Poisson, testing::cr_design_of(data.x, 5), {.x_rows = 20, .y = negative});
  // The message gives the offending value and its 0-based row, 3.
  EXPECT_EQ(error_message(domain.error()), "Poisson requires y ≥ 0; got y=-1 at row 3");
}

}  // namespace
}  // namespace krelm
