// Random-effect levels, indicators and the re design.
#include "design/re_design.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <variant>

namespace krelm {
namespace {

// Builds an n×1 matrix from the list, filling rows in list order, so each test can write one
// covariate column inline.
RowMatrix column_of(std::initializer_list<double> values) {
  RowMatrix x(static_cast<Eigen::Index>(values.size()), 1);
  Eigen::Index r = 0;
  for (const double value : values) {
    x(r++, 0) = value;
  }
  return x;
}

TEST(ReDesign, OneIndicatorPerLevelAndIdentityPenalty) {
  // The distinct values sort to levels 1, 2, 3. Column 0 is an intercept of ones and level k takes
  // column k + 1, so the row for 3.0 sets column 3 and the row for 1.0 sets column 1.
  const auto design = build_re_design(column_of({3.0, 1.0, 3.0, 2.0}));
  ASSERT_TRUE(design.has_value());
  RowMatrix expected(4, 4);
  expected << 1, 0, 0, 1,  //
      1, 1, 0, 0,          //
      1, 0, 0, 1,          //
      1, 0, 1, 0;
  EXPECT_EQ(design->model_matrix, expected);
  ASSERT_EQ(design->penalties.size(), 1U);
  // Only the intercept column goes unpenalised and each indicator gets weight 1. That gives rank 3
  // (one per level), a log pseudo-determinant of 3·log 1 = 0, and a one-dimensional null space.
  const RowMatrix penalty = (Vector(4) << 0.0, 1.0, 1.0, 1.0).finished().asDiagonal();
  EXPECT_EQ(design->penalties[0].matrix, penalty);
  EXPECT_EQ(design->penalties[0].rank, 3U);
  EXPECT_EQ(design->penalties[0].log_pdet, 0.0);
  EXPECT_EQ(design->null_space_dim, 1U);
  const auto* predictor = std::get_if<RePredictor>(&design->predictor.value);
  ASSERT_NE(predictor, nullptr);
  // Levels are kept in ascending order, not in order of first appearance (3, 1, 2).
  EXPECT_EQ(predictor->levels, (Vector(3) << 1.0, 2.0, 3.0).finished());
}

TEST(ReTerm, SignedZerosAreOneLevel) {
  const RowMatrix x = column_of({-0.0, 1.0, 0.0, -0.0, 0.0});
  // The term alone has no intercept, so its basis is one indicator column per level. The 0 picks
  // column 0 of x.
  const auto term = build_re_term(x, 0);
  ASSERT_TRUE(term.has_value());
  ASSERT_EQ(term->levels.size(), 2);
  // The bits are compared because == cannot tell −0.0 from 0.0. The stored level must be +0.0 even
  // though −0.0 comes first in the data.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(term->levels(0)), std::bit_cast<std::uint64_t>(0.0));
  EXPECT_EQ(term->levels(1), 1.0);
  RowMatrix expected(5, 2);
  // Every row holding either zero lands in column 0, and 1.0 lands in column 1.
  expected << 1, 0, 0, 1, 1, 0, 1, 0, 1, 0;
  EXPECT_EQ(term->basis, expected);
}

TEST(ReIndicator, UnseenValuesGiveZeroRows) {
  const Vector levels = (Vector(3) << -1.5, 2.0, 7.0).finished();
  // Matching is exact. 2.0 + 1e-15 is a different double from 2.0, so its row is zero, as are the
  // rows for 4, 100 and −9 (between, above and below the levels) and for −0.0 when no zero level
  // exists.
  const RowMatrix values = column_of({7.0, 4.0, -1.5, 100.0, -9.0, 2.0 + 1e-15, -0.0});
  RowMatrix expected = RowMatrix::Zero(7, 3);
  expected(0, 2) = 1.0;
  expected(2, 0) = 1.0;
  EXPECT_EQ(re_indicator(levels, values.col(0)), expected);
  // −0.0 finds a stored 0.0 level.
  const Vector with_zero = (Vector(2) << 0.0, 1.0).finished();
  EXPECT_EQ(re_indicator(with_zero, column_of({-0.0}).col(0)),
            (RowMatrix(1, 2) << 1, 0).finished());
}

TEST(ReIndicator, AMissingGroupGivesANanRow) {
  // A zero row would predict the population mean for a group that is not known at all.
  const Vector levels = (Vector(2) << 1.0, 2.0).finished();
  const RowMatrix indicators =
      re_indicator(levels, column_of({std::numeric_limits<double>::quiet_NaN(), 2.0}).col(0));
  EXPECT_TRUE(indicators.row(0).array().isNaN().all());
  EXPECT_EQ(indicators.row(1), (RowMatrix(1, 2) << 0, 1).finished());
}

TEST(ReDesign, RefusesAnEmptyColumn) {
  const auto design = build_re_design(RowMatrix(0, 2));
  ASSERT_FALSE(design.has_value());
  // An input with no rows is rejected with an error instead of giving an empty design.
  EXPECT_EQ(design.error().display(), "invalid parameter: Re basis: x is empty");
}

}  // namespace
}  // namespace krelm
