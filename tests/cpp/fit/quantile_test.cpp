// The quantile driver: the warm start and its quantile index, the σ and λ_E rules, the
// ELF Laplace score against a dense reconstruction, the data checks, and the fitted record.
#include "fit/quantile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

#include "../support/test_models.hpp"
#include "fit/quantile_calibration.hpp"
#include "inner/armijo.hpp"
#include "products.hpp"

namespace krelm {
namespace {

// With an intercept-only model and no penalty, β_LS is the mean and the shift is q, so
// β₀ is exactly the k-th smallest y with k = (n − 1)·τ rounded half away from zero.
TEST(ElfWarmStart, InterceptModelLandsOnTheKthSmallestResponse) {
  struct Case {
    const char* label;
    std::vector<double> y;
    double tau;
    double expected_beta;
    double expected_mean_squared;
  };
  const std::array cases = {
      Case{"0.4 rounds down", {5, 1, 4, 2, 3}, 0.1, 1.0, 2.0},
      Case{"0.5 rounds up", {5, 1, 4, 2, 3}, 0.125, 2.0, 2.0},
      Case{"2.5 rounds away from zero", {5, 1, 4, 2, 3}, 0.625, 4.0, 2.0},
      Case{"median", {5, 1, 4, 2, 3}, 0.5, 3.0, 2.0},
      Case{"3.6 rounds up", {5, 1, 4, 2, 3}, 0.9, 5.0, 2.0},
      Case{"one row: index 0 whatever tau", {7}, 0.9, 7.0, 0.0},
      Case{"one row, low tau", {7}, 0.01, 7.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto n = static_cast<Eigen::Index>(c.y.size());
    const RowMatrix x = RowMatrix::Ones(n, 1);
    const Vector y = Eigen::Map<const Vector>(c.y.data(), n);
    const auto warm = elf_warm_start(x, RowMatrix::Zero(1, 1), y, c.tau);
    ASSERT_TRUE(warm.has_value());
    EXPECT_DOUBLE_EQ(warm->beta(0), c.expected_beta);
    EXPECT_DOUBLE_EQ(warm->mean_squared_residual, c.expected_mean_squared);
  }
}

TEST(ElfWarmStart, ShiftsTheLeastSquaresFitToTheResidualQuantile) {
  const auto data = testing::simulate(FamilyKind::Gaussian, 401);
  const Design design = testing::cr_design_of(data.x, 10);
  const RowMatrix& x = design.model_matrix;
  const RowMatrix& penalty = design.penalties[0].matrix;
  const RowMatrix a0 = x.transpose() * x + penalty;
  const Vector least_squares = a0.llt().solve(x.transpose() * data.y);
  const Vector residuals = data.y - x * least_squares;
  for (const double tau : {0.1, 0.5, 0.75}) {
    SCOPED_TRACE(tau);
    const auto warm = elf_warm_start(x, penalty, data.y, tau);
    ASSERT_TRUE(warm.has_value());
    EXPECT_NEAR(warm->mean_squared_residual, residuals.squaredNorm() / 401.0, 1e-12);
    // The centred smooth columns are orthogonal to 1, so the shift moves every fitted
    // value by q: exactly k + 1 responses lie at or below the warm-start curve.
    const auto k = static_cast<Eigen::Index>(std::round(400.0 * tau));
    const Vector fitted = x * warm->beta;
    const Eigen::Index at_or_below = (data.y.array() <= fitted.array() + 1e-12).count();
    EXPECT_EQ(at_or_below, k + 1);
    EXPECT_LT((warm->beta.tail(9) - least_squares.tail(9)).cwiseAbs().maxCoeff(), 1e-9);
  }
}

TEST(ElfWarmStart, ReportsASingularLeastSquaresSystem) {
  const RowMatrix x = RowMatrix::Ones(6, 2);  // two identical columns, no penalty
  const auto warm = elf_warm_start(x, RowMatrix::Zero(2, 2), Vector::Ones(6), 0.5);
  ASSERT_FALSE(warm.has_value());
  ASSERT_TRUE(std::holds_alternative<SingularSystem>(warm.error().value));
  EXPECT_EQ(error_message(warm.error()),
            "ELF warm-start Cholesky: Computational failure in LAPACK subroutine: return_code = 2");
}

TEST(AutoTuneElf, ChoosesOnlyTheValuesThatAreNotPositive) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Expected values: σ = 0.05·√(2π·max(m, 1e-6))/ln 4 · max(1/(4τ(1 − τ)), 1) and a tuned λ_E
  // a quarter of that σ without the tail factor (of the given σ when one is given), evaluated
  // left to right in Python's float arithmetic.
  struct Case {
    const char* label;
    double mean_squared;
    double tau;
    double sigma;
    double lambda;
    double expected_sigma;
    double expected_lambda;
  };
  const std::array cases = {
      Case{"median: no tail factor", 1.0, 0.5, 0.0, 0.0, 0.09040750452905508, 0.02260187613226377},
      Case{"tau 0.1 multiplies sigma by 2.78, not lambda", 1.0, 0.1, 0.0, 0.0, 0.25113195702515295,
           0.02260187613226377},
      Case{"tau 0.3 with m = 0.25", 0.25, 0.3, 0.0, 0.0, 0.05381399079110421, 0.011300938066131885},
      Case{"perfect fit uses the floor", 0.0, 0.5, 0.0, 0.0, 9.040750452905508e-05,
           2.260187613226377e-05},
      Case{"NaN spread uses the floor", nan, 0.5, 0.0, 0.0, 9.040750452905508e-05,
           2.260187613226377e-05},
      Case{"negative sigma is tuned", 1.0, 0.5, -1.0, -3.0, 0.09040750452905508,
           0.02260187613226377},
      Case{"NaN sigma is tuned", 1.0, 0.5, nan, 0.0, 0.09040750452905508, 0.02260187613226377},
      Case{"given sigma is kept, lambda a quarter of it", 1.0, 0.1, 0.3, 0.0, 0.3, 0.075},
      Case{"given lambda is kept", 1.0, 0.5, 0.0, 0.2, 0.09040750452905508, 0.2},
      Case{"both given", 4.0, 0.2, 0.7, 0.01, 0.7, 0.01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ElfTuning tuned = auto_tune_elf(c.mean_squared, c.tau, c.sigma, c.lambda);
    EXPECT_DOUBLE_EQ(tuned.sigma, c.expected_sigma);
    EXPECT_DOUBLE_EQ(tuned.lambda, c.expected_lambda);
  }
}

struct ElfFixture {
  testing::Simulated data;
  ElfScoreContext context;
};

ElfFixture elf_fixture(double tau) {
  auto data = testing::simulate(FamilyKind::Gaussian, 300);
  Design design = testing::cr_design_of(data.x, 8);
  auto warm = elf_warm_start(design.model_matrix, design.penalties[0].matrix, data.y, tau);
  const ElfTuning tuned = auto_tune_elf(warm->mean_squared_residual, tau, 0.0, 0.0);
  return ElfFixture{data, ElfScoreContext{make_score_context(FamilyKind::Elf, design, data.y, {}),
                                          {tau, tuned.sigma, tuned.lambda},
                                          std::move(warm->beta)}};
}

// V = ½ log det A + ½(D + λβ̂ᵀSβ̂) − ½ ln(2π)·M_p − ½(rρ + ℓ) − n·ℓ_E and
// g = ½λ tr(A⁻¹S) + ½λ β̂ᵀSβ̂ − ½r, rebuilt with Eigen's own factorisation and inverse.
TEST(ElfLamlScore, MatchesADenseReconstruction) {
  for (const double tau : {0.2, 0.5}) {
    SCOPED_TRACE(tau);
    const ElfFixture fixture = elf_fixture(tau);
    const ElfScoreContext& context = fixture.context;
    const Vector rho = Vector::Constant(1, 2.5);
    const auto score = elf_laml_score(context, rho);
    ASSERT_TRUE(score.has_value());
    const ElfProblem problem{.penalties = context.data.penalties,
                             .x = context.data.x,
                             .y = context.data.y,
                             .elf = context.elf,
                             .start_beta = &context.warm_start};
    const auto fit = elf_newton_fit(problem, rho);
    ASSERT_TRUE(fit.has_value());
    const RowMatrix& x = context.data.x;
    const RowMatrix& penalty = context.data.penalties[0];
    const double lambda = std::exp(2.5);
    RowMatrix a = x.transpose() * fit->working_weights.asDiagonal() * x + lambda * penalty;
    a.diagonal().array() += 1e-7 * std::max(1.0, a.diagonal().cwiseAbs().maxCoeff());
    const Eigen::LLT<RowMatrix> llt(a);
    const double log_det = 2.0 * llt.matrixL().toDenseMatrix().diagonal().array().log().sum();
    const RowMatrix inverse = llt.solve(RowMatrix::Identity(a.rows(), a.cols()));
    const double quadratic = fit->beta.dot(penalty * fit->beta);
    const double rank = static_cast<double>(context.data.ranks[0]);
    const double n = 300.0;
    const ElfConstants& elf = context.elf;
    const double expected_value =
        0.5 * log_det + 0.5 * (fit->deviance + lambda * quadratic) -
        0.5 * std::log(2.0 * std::numbers::pi) * static_cast<double>(context.data.null_space_dim) -
        0.5 * (rank * 2.5 + context.data.log_pdets[0]) -
        n * elf_saturated_loglik_per_obs(elf.tau, elf.sigma, elf.lambda);
    const double expected_gradient = 0.5 * lambda * (inverse.cwiseProduct(penalty)).sum() +
                                     0.5 * lambda * quadratic - 0.5 * rank;
    EXPECT_NEAR(score->value, expected_value, 1e-9 * std::abs(expected_value));
    EXPECT_NEAR(score->gradient(0), expected_gradient, 1e-7 * (std::abs(expected_gradient) + 1));
  }
}

TEST(CheckQuantileData, ChecksInTheDocumentedOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Vector y = Vector::LinSpaced(10, 0.0, 1.0);
  Vector y_nan = y;
  y_nan(3) = nan;
  Vector y_inf = y;
  y_inf(7) = -inf;
  Vector negative_weights = Vector::Ones(10);
  negative_weights(2) = -1.0;
  Vector nan_weights = Vector::Ones(10);
  nan_weights(5) = nan;
  struct Case {
    const char* label;
    std::size_t x_rows;
    Vector y;
    std::optional<Vector> weights;
    std::size_t penalty_count;
    std::string message;
  };
  const std::array cases = {
      Case{"rows before everything", 11, y_nan, Vector::Ones(4), 2,
           "x and y must have the same number of rows; got x.nrows()=11, y.len()=10"},
      Case{"weight length before the penalty count", 10, y_nan, Vector::Ones(4), 2,
           "prior_weights length must match x rows; got weights.len()=4, x.nrows()=10"},
      Case{"penalty count before the response", 10, y_nan, negative_weights, 0,
           "ELF/quantile needs at least one smooth term; got 0 terms"},
      Case{"NaN response before the weights", 10, y_nan, negative_weights, 1,
           "y must be finite; got y=NaN at row 3"},
      Case{"infinite response", 10, y_inf, std::nullopt, 1,
           "y must be finite; got y=-inf at row 7"},
      Case{"negative weight", 10, y, negative_weights, 1,
           "weights must be finite and non-negative; got weight=-1 at row 2"},
      Case{"NaN weight", 10, y, nan_weights, 1,
           "weights must be finite and non-negative; got weight=NaN at row 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto checked = check_quantile_data(c.x_rows, c.y, c.weights, c.penalty_count);
    ASSERT_FALSE(checked.has_value());
    ASSERT_TRUE(std::holds_alternative<InvalidParameter>(checked.error().value));
    EXPECT_EQ(error_message(checked.error()), c.message);
  }
  EXPECT_TRUE(check_quantile_data(10, y, Vector::Zero(10), 1).has_value());
  EXPECT_TRUE(check_quantile_data(10, y, std::nullopt, 3).has_value());
}

TEST(ResidualDensityAtQuantile, ReadsTheSpacingOfQuantilesNotTheResidualsAtZero) {
  // Residuals at the logistic quantiles, shifted so that their τ-quantile is 0: the density
  // there is τ(1 − τ). A curve that passes through 20 of them puts those at exactly 0, which
  // a kernel density at zero counts; the quotient of quantile spacings must not.
  constexpr Eigen::Index n = 2000;
  for (const double tau : {0.1, 0.5, 0.9}) {
    SCOPED_TRACE(tau);
    Vector residuals(n);
    for (Eigen::Index k = 0; k < n; ++k) {
      const double p = (static_cast<double>(k) + 0.5) / static_cast<double>(n);
      residuals(k) = std::log(p / (1.0 - p)) - std::log(tau / (1.0 - tau));
    }
    const double density = residual_density_at_quantile(residuals, tau, {});
    EXPECT_NEAR(density, tau * (1.0 - tau), 0.02 * tau * (1.0 - tau));
    Vector interpolated = residuals;
    std::vector<Eigen::Index> nearest(static_cast<std::size_t>(n));
    std::iota(nearest.begin(), nearest.end(), Eigen::Index{0});
    std::partial_sort(nearest.begin(), nearest.begin() + 20, nearest.end(),
                      [&residuals](Eigen::Index a, Eigen::Index b) {
                        return std::abs(residuals(a)) < std::abs(residuals(b));
                      });
    for (std::size_t j = 0; j < 20; ++j) {
      interpolated(nearest[j]) = 0.0;
    }
    EXPECT_NEAR(residual_density_at_quantile(interpolated, tau, {}), density, 0.01 * density);
    // σ follows the residuals' units: σ(c·r) with λ_E·c is c·σ(r).
    const ElfConstants elf{tau, 1.0, 0.05};
    const ElfConstants scaled{tau, 1.0, 0.05 * 7.0};
    const double sigma = calibrated_elf_sigma(residuals, elf, {}, -1.0);
    ASSERT_GT(sigma, 0.0);
    EXPECT_NEAR(calibrated_elf_sigma(7.0 * residuals, scaled, {}, -1.0), 7.0 * sigma,
                1e-12 * 7.0 * sigma);
  }
  // Equal quantiles leave the density undefined: the fallback σ is returned.
  EXPECT_EQ(residual_density_at_quantile(Vector::Zero(50), 0.5, {}), 0.0);
  EXPECT_EQ(calibrated_elf_sigma(Vector::Zero(50), ElfConstants{0.5, 1.0, 0.1}, {}, 3.0), 3.0);
}

TEST(FitQuantile, ReturnsTheRecordOfTheScoreMinimum) {
  struct Case {
    const char* label;
    double tau;
    double sigma;
  };
  const std::array cases = {Case{"auto-tuned median", 0.5, 0.0},
                            Case{"auto-tuned low quantile", 0.2, 0.0},
                            Case{"given sigma", 0.8, 0.05}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ElfFixture fixture = elf_fixture(c.tau);
    const auto fit = fit_quantile(c.tau, c.sigma, 0.0, testing::cr_design_of(fixture.data.x, 8),
                                  {.x_rows = 300, .y = fixture.data.y});
    ASSERT_TRUE(fit.has_value()) << fit.error().display();
    EXPECT_TRUE(fit->converged);
    if (c.sigma > 0.0) {
      fixture.context.elf = {c.tau, c.sigma, 0.25 * c.sigma};
      EXPECT_DOUBLE_EQ(fit->scale, c.sigma);
    } else {
      // The automatic σ is calibrated on the residuals, away from the starting rule, and the
      // rounds leave it at the calibration's fixed point to within 0.1%.
      EXPECT_GT(fit->scale, 2.0 * fixture.context.elf.sigma);
      fixture.context.elf.sigma = fit->scale;
      // The calibrated fit's curvature has the density bandwidth of the last round's
      // residuals; the β̂ of a fit does not depend on it, so the final residuals give it to
      // the calibration's fixed point.
      ElfProblem narrow{.penalties = fixture.context.data.penalties,
                        .x = fixture.context.data.x,
                        .y = fixture.context.data.y,
                        .elf = fixture.context.elf,
                        .start_beta = &fixture.context.warm_start};
      const auto located = elf_newton_fit(narrow, fit->rho);
      ASSERT_TRUE(located.has_value());
      fixture.context.curvature_bandwidth =
          elf_density_bandwidth(fixture.context.data.y - located->eta, fixture.context.elf, {});
      EXPECT_GT(fixture.context.curvature_bandwidth, 2.0 * fixture.context.elf.lambda);
    }
    // The given σ is exact; the band of the calibrated fit is the fixed point's, off by 1e-8
    // of the score and 1.3e-6 of vcov here.
    const double precision = c.sigma > 0.0 ? 1.0 : 100.0;
    const ElfScoreContext& context = fixture.context;
    EXPECT_EQ(fit->shape_params.size(), 0);
    EXPECT_EQ(fit->link_kind, LinkKind::Identity);
    EXPECT_EQ(fit->n, 300U);
    ASSERT_EQ(fit->rho.size(), 1);
    EXPECT_EQ(fit->lambda(0), std::exp(fit->rho(0)));

    // reml_value is the score at ρ̂, and ρ̂ is its minimum. The fit ran in working units of
    // unit spread and was mapped back, so it matches a refit in these units to the inner
    // fits' tolerance, not bit for bit.
    const auto at_optimum = elf_laml_score(context, fit->rho);
    ASSERT_TRUE(at_optimum.has_value());
    EXPECT_NEAR(at_optimum->value, fit->reml_value, precision * 1e-9 * std::abs(fit->reml_value));
    for (const double shift : {-0.1, 0.1}) {
      const Vector moved = fit->rho.array() + shift;
      EXPECT_GE(elf_laml_score(context, moved)->value, fit->reml_value);
    }
    // β̂ and vcov = A⁻¹ come from the Armijo fit at ρ̂ started from the warm start.
    const ElfProblem problem{.penalties = context.data.penalties,
                             .x = context.data.x,
                             .y = context.data.y,
                             .elf = context.elf,
                             .start_beta = &context.warm_start,
                             .curvature_bandwidth = context.curvature_bandwidth};
    const auto refit = elf_newton_fit(problem, fit->rho);
    ASSERT_TRUE(refit.has_value());
    EXPECT_LT((fit->beta - refit->beta).cwiseAbs().maxCoeff(), 1e-6);
    const RowMatrix a = refit->chol_factor * refit->chol_factor.transpose();
    const RowMatrix expected_vcov = a.llt().solve(RowMatrix::Identity(a.rows(), a.cols()));
    if (c.sigma <= 0.0) {
      const Vector residuals = context.data.y - refit->eta;
      // The density is a quotient of residual order statistics, which move in steps as the
      // curve moves: after two rounds σ is within 0.5% of its fixed point here.
      EXPECT_NEAR(calibrated_elf_sigma(residuals, context.elf, {}, 0.0), fit->scale,
                  1e-2 * fit->scale);
    }
    EXPECT_LT((fit->vcov - expected_vcov).cwiseAbs().maxCoeff(),
              precision * 1e-6 * expected_vcov.cwiseAbs().maxCoeff());
    // A = XᵀWX + λS + δI, so the smooth's edf exceeds edf_total − 1 by δ·tr(A⁻¹).
    const double ridge = 1e-7 * std::max(1.0, a.diagonal().maxCoeff());
    const double ridge_share = ridge * expected_vcov.trace();
    EXPECT_NEAR(fit->edf_per_term(0) - (fit->edf_total - 1.0), ridge_share, precision * 1e-7);
  }
}

TEST(FitQuantile, NeverReportsConvergenceOnANonFiniteScore) {
  // Responses near 1e307 have a spread that overflows, so they stay in their units, where the
  // mean squared residual is +∞, σ = λ_E = +∞ and the score is NaN at every ρ.
  const auto data = testing::simulate(FamilyKind::Gaussian, 100);
  const Vector huge = data.y * 1e307;
  const auto fit =
      fit_quantile(0.5, 0.0, 0.0, testing::cr_design_of(data.x, 6), {.x_rows = 100, .y = huge});
  ASSERT_TRUE(fit.has_value());
  EXPECT_FALSE(std::isfinite(fit->reml_value));
  EXPECT_FALSE(fit->converged);
}

}  // namespace
}  // namespace krelm
