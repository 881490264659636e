// The kernels whose cost grows with n or p³ ask the stop hook as they go, every few
// milliseconds of work, and stop at once when it says so; asking changes no number.
#include <gtest/gtest.h>

#include "cholesky_inverse.hpp"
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

}  // namespace
}  // namespace krelm
