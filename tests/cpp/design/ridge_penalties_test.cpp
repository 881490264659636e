// Fixed ridge blocks: one per term on exactly its columns, counted as fixed, weights checked.
#include "design/ridge_penalties.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "covariates.hpp"
#include "design/additive_design.hpp"

namespace krelm {
namespace {

TEST(RidgePenalties, OneBlockPerTermOnItsColumnsAfterTheSmoothingPenalties) {
  // 80 rows of two covariates drawn in [−1, 1] with seed 7, so the design is the same on every
  // run.
  const RowMatrix x = testing::seeded_covariates(80, 2, 7, -1.0, 1.0);
  auto design = build_additive_design(x, {CrTermSpec{0, 6, {}}, LinearTermSpec{{1}}});
  ASSERT_TRUE(design.has_value()) << design.error().display();
  // The counts are taken before the call so the checks below can show the ridge blocks are
  // appended after the smoothing penalties and leave the null space alone.
  const std::size_t smoothing = design->penalties.size();
  const std::size_t null_space = design->null_space_dim;
  ASSERT_TRUE(add_ridge_penalties(*design, 0.5).has_value());
  // fixed_penalties counts only the ridge blocks, one for each of the two terms; the intercept
  // gets none.
  ASSERT_EQ(design->fixed_penalties, 2U);
  ASSERT_EQ(design->penalties.size(), smoothing + 2);
  EXPECT_EQ(design->null_space_dim, null_space);  // the ridge is no smoothing penalty
  // Columns: intercept 0, the smooth 1..5, the linear column 6.
  const std::array<std::pair<Eigen::Index, Eigen::Index>, 2> ranges{{{1, 6}, {6, 7}}};
  for (std::size_t t = 0; t < ranges.size(); ++t) {
    SCOPED_TRACE("term " + std::to_string(t));
    const auto [first, last] = ranges[t];
    const PenaltyBlock& block = design->penalties[smoothing + t];
    RowMatrix expected = RowMatrix::Zero(7, 7);
    // Each block is full design size (7×7) and zero outside its term, with the ridge weight on its
    // own diagonal entries.
    expected.diagonal().segment(first, last - first).setConstant(0.5);
    EXPECT_EQ(block.matrix, expected);
    EXPECT_EQ(block.rank, static_cast<std::size_t>(last - first));
    // The rank is the number of the term's columns, and the log pseudo-determinant is that count
    // times log 0.5. For the smooth this is 5·log 0.5 ≈ −3.466.
    EXPECT_DOUBLE_EQ(block.log_pdet, static_cast<double>(last - first) * std::log(0.5));
  }
}

TEST(RidgePenalties, RefusesWeightsBelowTheRankToleranceOrNotFinite) {
  const RowMatrix x = testing::seeded_covariates(40, 1, 3, 0.0, 1.0);
  // Every value must be refused. 0 and 1e-9 lie below the 1e-8 floor, −1 is negative, and NaN and
  // infinity are not finite.
  for (const double ridge : {0.0, 1e-9, -1.0, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(ridge);
    // The design is rebuilt on each pass, so every refusal starts from an unmodified design.
    auto design = build_additive_design(x, {CrTermSpec{0, 5, {}}});
    ASSERT_TRUE(design.has_value());
    const auto added = add_ridge_penalties(*design, ridge);
    ASSERT_FALSE(added.has_value());
    EXPECT_NE(added.error().display().find("ridge must be finite and at least 0.00000001"),
              std::string::npos);
    // A refused call adds nothing: the fixed count stays at zero.
    EXPECT_EQ(design->fixed_penalties, 0U);
  }
}

}  // namespace
}  // namespace krelm
