// The kernels whose cost grows with n or p³ ask the stop hook as they go, every few
// milliseconds of work, and stop at once when it says so; asking changes no number.
#include <gtest/gtest.h>

#include <cstring>

#include "blocked_product.hpp"
#include "cholesky_inverse.hpp"
#include "design/additive_design.hpp"
#include "design/single_smooth_designs.hpp"
#include "linalg.hpp"
#include "products.hpp"
#include "stop_request.hpp"

namespace krelm {
namespace {

// Counts its asks and says stop on the `stop_at`-th (never when 0).
struct CountingHook {
  int asked = 0;
  int stop_at = 0;
  IterationHook hook() {
    return [this] { return ++asked == stop_at; };
  }
};

TEST(StopPoller, AsksOnceTheBudgetOfWorkIsSpent) {
  CountingHook counter;
  const IterationHook hook = counter.hook();
  StopPoller poller(&hook);
  for (int unit = 0; unit < 12; ++unit) {
    EXPECT_FALSE(poller.stop_after(work_between_stop_asks / 4));
  }
  EXPECT_EQ(counter.asked, 3);
  StopPoller unwatched(nullptr);
  EXPECT_FALSE(unwatched.stop_after(10 * work_between_stop_asks));
}

TEST(WeightedGram, AsksBetweenRowBlocksAndStopsAtOnce) {
  // Five blocks of 2048 rows whose products each exceed the budget: one ask per boundary.
  const RowMatrix x = RowMatrix::Random(5 * 2048, 80);
  const Vector weights = Vector::Random(5 * 2048).cwiseAbs();
  const RowMatrix plain = weighted_gram(x, as_span(weights));

  CountingHook never;
  const IterationHook watching = never.hook();
  const auto watched = weighted_gram(x, as_span(weights), &watching);
  ASSERT_TRUE(watched.has_value());
  EXPECT_EQ(never.asked, 4);
  EXPECT_EQ(*watched, plain);

  CountingHook second{.asked = 0, .stop_at = 2};
  const IterationHook stopping = second.hook();
  const auto stopped = weighted_gram(x, as_span(weights), &stopping);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(is_interrupted(stopped.error()));
  EXPECT_EQ(second.asked, 2);
}

TEST(InverseFromCholesky, AsksBetweenColumnsAndStopsAtOnce) {
  // p = 400: a column solve is p² = 1.6e5 multiply-adds, so the budget is spent about every
  // 63 columns, six times in all.
  RowMatrix lower = RowMatrix::Constant(400, 400, 0.5);
  lower.diagonal().array() += 400.0;  // diagonally dominant, so positive definite
  ASSERT_TRUE(factor_cholesky_in_place(lower).has_value());
  const RowMatrix plain = inverse_from_cholesky(lower);

  CountingHook never;
  const IterationHook watching = never.hook();
  const auto watched = inverse_from_cholesky(lower, &watching);
  ASSERT_TRUE(watched.has_value());
  EXPECT_EQ(never.asked, 6);
  EXPECT_EQ(*watched, plain);

  CountingHook third{.asked = 0, .stop_at = 3};
  const IterationHook stopping = third.hook();
  const auto stopped = inverse_from_cholesky(lower, &stopping);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(is_interrupted(stopped.error()));
  EXPECT_EQ(third.asked, 3);
  CountingHook first{.asked = 0, .stop_at = 1};
  const IterationHook stopping_first = first.hook();
  const auto trace = trace_with_inverse(lower, plain, &stopping_first);
  ASSERT_FALSE(trace.has_value());
  EXPECT_TRUE(is_interrupted(trace.error()));
}

bool same_bits(const RowMatrix& a, const RowMatrix& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

TEST(ProductAsking, EqualsTheWholeProductBitForBit) {
  // Row counts that leave the kernel's left-over rows at the end of the last block, a depth
  // beyond its blocking of the summed dimension, and a transposed left factor as in ZᵀSZ;
  // each product is a few blocks of work_between_stop_asks.
  struct Shape {
    Eigen::Index rows, depth, cols;
  };
  const IterationHook never = [] { return false; };
  for (const Shape shape : {Shape{120'007, 12, 11}, Shape{203, 400, 399}}) {
    const RowMatrix lhs = RowMatrix::Random(shape.rows, shape.depth);
    const RowMatrix rhs = RowMatrix::Random(shape.depth, shape.cols);
    const RowMatrix whole = lhs * rhs;
    const auto blocked = product_asking(lhs, rhs, &never);
    ASSERT_TRUE(blocked.has_value());
    EXPECT_TRUE(same_bits(*blocked, whole)) << shape.rows << " x " << shape.depth;
  }
  const RowMatrix z = RowMatrix::Random(300, 299);
  const RowMatrix s = RowMatrix::Random(300, 300);
  const RowMatrix zt_s = z.transpose() * s;
  const RowMatrix whole = zt_s * z;
  const auto blocked = congruence_asking(z, s, &never);
  ASSERT_TRUE(blocked.has_value());
  EXPECT_TRUE(same_bits(*blocked, whole));
}

// A wide smooth's design takes seconds of products before the fit's first iteration.
TEST(DesignBuild, AsksInsideTheProductsOfAWideBasisAndChangesNoNumber) {
  const RowMatrix x = (RowMatrix::Random(1'000, 2).array() + 1.0) / 2.0;
  for (const std::string_view name : {"cr", "cr_stable"}) {
    const auto plain = build_single_smooth_design(name, x, 200);
    CountingHook never;
    const IterationHook watching = never.hook();
    const auto watched = build_single_smooth_design(name, x, 200, &watching);
    ASSERT_TRUE(plain.has_value() && watched.has_value());
    EXPECT_GE(never.asked, 1) << name;
    EXPECT_TRUE(same_bits(watched->model_matrix, plain->model_matrix)) << name;
    EXPECT_TRUE(same_bits(watched->penalties[0].matrix, plain->penalties[0].matrix)) << name;

    CountingHook first{.asked = 0, .stop_at = 1};
    const IterationHook stopping = first.hook();
    const auto stopped = build_single_smooth_design(name, x, 200, &stopping);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_TRUE(is_interrupted(stopped.error())) << name;
    EXPECT_EQ(first.asked, 1);
  }
  const std::vector<TermSpec> terms = {TensorTermSpec{0, 1, 12, 12},
                                       CyclicTermSpec{.col = 1, .k = 150, .period = {}, .by = {}}};
  const auto plain = build_additive_design(x, terms);
  const IterationHook never = [] { return false; };
  const auto watched = build_additive_design(x, terms, &never);
  ASSERT_TRUE(plain.has_value() && watched.has_value());
  EXPECT_TRUE(same_bits(watched->model_matrix, plain->model_matrix));
  CountingHook first{.asked = 0, .stop_at = 1};
  const IterationHook stopping = first.hook();
  const auto stopped = build_additive_design(x, terms, &stopping);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(is_interrupted(stopped.error()));
}

}  // namespace
}  // namespace krelm
