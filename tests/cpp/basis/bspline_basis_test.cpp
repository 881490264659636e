// Cubic B-splines of the P-spline term: the difference penalty against its closed form, a
// partition of unity inside the range, linear continuation outside it, and bad knots.
#include "basis/bspline_basis.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "error.hpp"

namespace krelm {
namespace {

// The multiplicative form stays exact for small n; binomial(3, 2) runs 1·2/1 = 2, then 2·3/2 = 3.
double binomial(int n, int r) {
  double value = 1.0;
  for (int i = 1; i <= r; ++i) {
    value = value * (n - r + i) / i;
  }
  return value;
}

// The basis is built on 50 evenly spaced values over [0, 1] as column 0, and the result is
// dereferenced unchecked.
BSplineBasis basis_over_unit(std::size_t k) {
  Vector values = Vector::LinSpaced(50, 0.0, 1.0);
  return *BSplineBasis::evenly_spaced(values, k, 0);
}

TEST(BSplineBasis, PenaltyIsTheSquareOfBinomialDifferences) {
  for (const std::size_t order : std::array<std::size_t, 3>{1, 2, 3}) {
    const BSplineBasis basis = basis_over_unit(9);
    const Eigen::Index k = basis.size();
    // Each row of d holds the order-th difference: order 2 gives [1, −2, 1], order 3 gives [−1, 3,
    // −3, 1], and the sign is (−1)^(order−j).
    RowMatrix d = RowMatrix::Zero(k - static_cast<Eigen::Index>(order), k);
    for (Eigen::Index row = 0; row < d.rows(); ++row) {
      for (int j = 0; j <= static_cast<int>(order); ++j) {
        d(row, row + j) = ((static_cast<int>(order) - j) % 2 == 0 ? 1.0 : -1.0) *
                          binomial(static_cast<int>(order), j);
      }
    }
    // DᵀD is compared for exact equality, so the penalty's entries must come out bit-identical to
    // this product.
    const RowMatrix expected = d.transpose() * d;
    EXPECT_EQ((basis.penalty(order) - expected).cwiseAbs().maxCoeff(), 0.0) << "order " << order;
  }
}

TEST(BSplineBasis, PartitionOfUnityInsideAndLinearOutside) {
  const BSplineBasis basis = basis_over_unit(8);
  const Vector inside = Vector::LinSpaced(101, 0.0, 1.0);
  const RowMatrix values = basis.evaluate(inside);
  for (Eigen::Index row = 0; row < values.rows(); ++row) {
    // Inside the range, every row's basis values sum to one and none is negative.
    EXPECT_NEAR(values.row(row).sum(), 1.0, 1e-14);
    EXPECT_GE(values.row(row).minCoeff(), 0.0);
  }
  const Vector outside{{1.5, 2.0, 2.5}};
  const RowMatrix beyond = basis.evaluate(outside);
  // At three equally spaced points beyond the range, a zero second difference shows that each
  // basis value continues linearly.
  const RowMatrix steps = beyond.middleRows(1, 1) - beyond.topRows(1);
  EXPECT_LT((beyond.bottomRows(1) - beyond.middleRows(1, 1) - steps).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(BSplineBasis, RefusesBadKnotsAndConstantColumns) {
  // Seven evenly spaced knots are refused.
  EXPECT_FALSE(BSplineBasis::from_knots(Vector::LinSpaced(7, 0.0, 1.0)));
  Vector repeated = Vector::LinSpaced(9, 0.0, 1.0);
  // Making two knots equal must also be refused.
  repeated(4) = repeated(3);
  EXPECT_FALSE(BSplineBasis::from_knots(repeated));
  // A constant column with k = 6 is refused, and the message names column 3 and its single value.
  const auto flat = BSplineBasis::evenly_spaced(Vector::Constant(5, 2.0), 6, 3);
  ASSERT_FALSE(flat);
  EXPECT_EQ(error_message(flat.error()),
            "ps term: column 3 has no variation; got every value equal to 2");
}

}  // namespace
}  // namespace krelm
