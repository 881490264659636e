// The one-pass statistics: a dense oracle for one family, and blocks that add up to the
// statistics of all rows.
#include "fit/fast/working_statistics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../../support/test_models.hpp"

namespace krelm {
namespace {

// Rows bundles one Poisson data set: the model matrix, the response, per-row prior weights and
// offsets, and the coefficients at which the statistics are taken. Every vector has one entry per
// row of x, except beta, which has one entry per column.
struct Rows {
  RowMatrix x;
  Vector y;
  Vector weights;
  Vector offset;
  Vector beta;
};

// Builds 60 simulated rows with a 6-column cr design, so beta has 6 entries. Weights cycle through
// 0.5, 1.5 and 2.5, and offsets through 0, 0.1, 0.2 and 0.3, so neither is trivial. For example,
// row 5 gets weight 0.5 + 5 % 3 = 2.5 and offset 0.1 · (5 % 4) = 0.1.
Rows poisson_rows() {
  const auto data = testing::simulate(FamilyKind::Poisson, 60);
  Design design = testing::cr_design_of(data.x, 6);
  Rows rows{design.model_matrix, data.y, Vector(60), Vector(60), Vector(6)};
  for (Eigen::Index i = 0; i < 60; ++i) {
    rows.weights(i) = 0.5 + static_cast<double>(i % 3);
    rows.offset(i) = 0.1 * static_cast<double>(i % 4);
  }
  rows.beta << 1.0, 0.2, -0.3, 0.4, -0.1, 0.05;
  return rows;
}

// Views the vector's storage as a span without copying, so the span is valid only while v lives;
// callers therefore pass named vectors.
std::span<const double> span_of(const Vector& v) {
  return {v.data(), static_cast<std::size_t>(v.size())};
}

// Recomputes every statistic densely from the same rows and beta and compares it within a relative
// tolerance.
TEST(WorkingStatistics, PoissonMatchesDenseOracle) {
  const Rows rows = poisson_rows();
  const auto stats = working_statistics(FamilyKind::Poisson, rows.x, rows.y, span_of(rows.weights),
                                        span_of(rows.offset), span_of(rows.beta));
  ASSERT_TRUE(stats.has_value());
  // log link: μ = exp(η), W = w·μ, z − offset = Xβ + (y − μ)/μ
  const Vector linear = rows.x * rows.beta;
  const Vector mu = (linear + rows.offset).array().exp();
  const Vector w = rows.weights.cwiseProduct(mu);
  // z is built from Xβ without the offset, while μ includes it, matching the offset-free working
  // response the statistics hold.
  const Vector z = linear.array() + (rows.y - mu).array() / mu.array();
  // The dense Gram is Xᵀ diag(w) X, 6 × 6; the tolerance is scaled by its largest entry so it
  // grows with the weights.
  const RowMatrix gram = rows.x.transpose() * w.asDiagonal() * rows.x;
  EXPECT_LT((stats->xtwx - gram).cwiseAbs().maxCoeff(), 1e-10 * gram.cwiseAbs().maxCoeff());
  const Vector cross = rows.x.transpose() * w.cwiseProduct(z);
  EXPECT_LT((stats->xtwz - cross).cwiseAbs().maxCoeff(), 1e-10 * cross.cwiseAbs().maxCoeff());
  EXPECT_NEAR(stats->ztwz, w.dot(z.cwiseProduct(z)), 1e-10 * stats->ztwz);
  double deviance = 0.0;
  double pearson = 0.0;
  for (Eigen::Index i = 0; i < 60; ++i) {
    const double y = rows.y(i);
    // This is the unit Poisson deviance; the y·log(y/μ) part is taken as 0 at y = 0, its limit, so
    // log 0 is never evaluated.
    const double unit = 2.0 * ((y > 0 ? y * std::log(y / mu(i)) : 0.0) - (y - mu(i)));
    deviance += rows.weights(i) * unit;
    // Pearson's sum divides by μ because μ is the Poisson variance.
    pearson += rows.weights(i) * (y - mu(i)) * (y - mu(i)) / mu(i);
  }
  EXPECT_NEAR(stats->deviance, deviance, 1e-10 * deviance);
  EXPECT_NEAR(stats->pearson, pearson, 1e-10 * pearson);
  // n counts rows, not weight: the weights here sum to 20 · (0.5 + 1.5 + 2.5) = 90, yet 60 is
  // expected.
  EXPECT_EQ(stats->n, 60U);
  EXPECT_TRUE(stats->terms_finite);
}

// Splits the rows into blocks of 17, 1 and 42 rows, including a one-row block. Summing the blocks'
// statistics must reproduce the whole, for Gaussian and Poisson, both without beta and at
// rows.beta.
TEST(WorkingStatistics, BlocksAddUpToAllRows) {
  const Rows rows = poisson_rows();
  for (const FamilyKind family : {FamilyKind::Gaussian, FamilyKind::Poisson}) {
    for (const bool from_start : {true, false}) {
      SCOPED_TRACE(std::string(family == FamilyKind::Gaussian ? "gaussian" : "poisson") +
                   (from_start ? " from start" : " at beta"));
      // An empty span is the "from start" case. Every block receives the same span, so all parts
      // are taken at the same point as the whole.
      const std::span<const double> beta =
          from_start ? std::span<const double>{} : span_of(rows.beta);
      const auto whole = working_statistics(family, rows.x, rows.y, span_of(rows.weights),
                                            span_of(rows.offset), beta);
      ASSERT_TRUE(whole.has_value());
      // The accumulator is sized for the 6 model columns; each block's part is added to it in
      // turn.
      WorkingStatistics total = empty_statistics(6);
      for (const auto& [first, count] :
           std::vector<std::pair<Eigen::Index, Eigen::Index>>{{0, 17}, {17, 1}, {18, 42}}) {
        const RowMatrix x = rows.x.middleRows(first, count);
        const Vector y = rows.y.segment(first, count);
        const Vector w = rows.weights.segment(first, count);
        const Vector o = rows.offset.segment(first, count);
        const auto part = working_statistics(family, x, y, span_of(w), span_of(o), beta);
        ASSERT_TRUE(part.has_value());
        add_statistics_in_place(total, *part);
      }
      // Blocks sum in a different order from the whole, so the bounds allow rounding relative to
      // the whole's norm.
      EXPECT_LT((total.xtwx - whole->xtwx).cwiseAbs().maxCoeff(), 1e-11 * whole->xtwx.norm());
      EXPECT_LT((total.xtwz - whole->xtwz).cwiseAbs().maxCoeff(), 1e-11 * whole->xtwz.norm());
      EXPECT_NEAR(total.ztwz, whole->ztwz, 1e-12 * whole->ztwz);
      EXPECT_NEAR(total.deviance, whole->deviance, 1e-12 * whole->deviance);
      EXPECT_EQ(total.n, whole->n);
    }
  }
}

// Against a 60 × 6 x, the weights have 59 entries and beta has 5. Each message gives the required
// length, then the one received; empty spans stand for the arguments left out.
TEST(WorkingStatistics, RefusesLengthsThatDisagreeWithX) {
  const Rows rows = poisson_rows();
  const Vector short_weights = rows.weights.head(59);
  const Vector short_beta = rows.beta.head(5);
  const auto bad_weights =
      working_statistics(FamilyKind::Poisson, rows.x, rows.y, span_of(short_weights), {}, {});
  ASSERT_FALSE(bad_weights.has_value());
  EXPECT_EQ(error_message(bad_weights.error()),
            "working statistics: weights length must be 60; got 59");
  const auto bad_beta =
      working_statistics(FamilyKind::Poisson, rows.x, rows.y, {}, {}, span_of(short_beta));
  ASSERT_FALSE(bad_beta.has_value());
  EXPECT_EQ(error_message(bad_beta.error()), "working statistics: beta length must be 6; got 5");
}

}  // namespace
}  // namespace krelm
