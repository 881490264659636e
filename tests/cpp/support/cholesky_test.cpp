// Solves and inverses through a Cholesky factor, against Eigen's dense results on a
// non-diagonal matrix (a row-major buffer is the transpose to LAPACK, so a wrong triangle
// or side would show up here).
#include <gtest/gtest.h>

#include "cholesky_inverse.hpp"
#include "linalg.hpp"

namespace krelm {
namespace {

RowMatrix spd_matrix() {
  RowMatrix a(4, 4);
  a << 6.0, 1.5, -0.7, 0.2, 1.5, 5.0, 0.9, -1.1, -0.7, 0.9, 4.0, 0.3, 0.2, -1.1, 0.3, 3.0;
  return a;
}

RowMatrix factor_of(const RowMatrix& a) {
  RowMatrix lower = a;
  EXPECT_TRUE(factor_cholesky_in_place(lower).has_value());
  return lower;
}

TEST(CholeskySolve, MatchesEigenForOneAndSeveralRightHandSides) {
  const RowMatrix a = spd_matrix();
  const RowMatrix lower = factor_of(a);
  Vector b(4);
  b << 1.0, -2.0, 0.5, 3.0;
  Vector solved = b;
  cholesky_solve_in_place(lower, solved);
  const Vector expected = a.llt().solve(b);
  EXPECT_LT((solved - expected).norm(), 1e-14 * expected.norm());

  RowMatrix several(4, 2);
  several << 1.0, 0.0, -2.0, 1.0, 0.5, 2.0, 3.0, -1.0;
  RowMatrix solved_columns = several;
  cholesky_solve_columns_in_place(lower, solved_columns);
  const RowMatrix expected_columns = a.llt().solve(several);
  EXPECT_LT((solved_columns - expected_columns).norm(), 1e-14 * expected_columns.norm());
}

TEST(InverseFromCholesky, IsTheFullInverse) {
  const RowMatrix a = spd_matrix();
  const RowMatrix inverse = inverse_from_cholesky(factor_of(a));
  const RowMatrix expected = a.inverse();
  EXPECT_LT((inverse - expected).norm(), 1e-14 * expected.norm());
  // Column by column, so symmetric up to rounding only.
  EXPECT_LT((inverse - inverse.transpose()).norm(), 1e-14 * expected.norm());
  EXPECT_EQ(inverse_from_cholesky(RowMatrix(0, 0)).size(), 0);
}

}  // namespace
}  // namespace krelm
