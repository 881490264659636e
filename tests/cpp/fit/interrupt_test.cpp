// A fit asks its stop hook throughout, not only between iterations: never two Gram products
// without an ask between them, and a stop at any ask ends the fit with Interrupted at once.
// One family per inner solver (closed form, PIRLS, ordinal Newton, Armijo); the shape
// families run PIRLS inside their joint search.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "../support/test_models.hpp"
#include "fit/fit_request.hpp"
#include "work_counters.hpp"

namespace krelm {
namespace {

struct InterruptCase {
  const char* family_name;
  FamilyParameters parameters;
};

// Counts for r = 3 categories: 1 below 2 events, 2 below 4, 3 above.
Vector as_categories(const Vector& counts) {
  return counts.unaryExpr([](double c) { return 1.0 + (c >= 2.0 ? 1.0 : 0.0) + (c >= 4.0); });
}

FamilyParameters three_categories() {
  FamilyParameters parameters;
  parameters.r = 3;
  return parameters;
}

struct Asks {
  std::vector<std::uint64_t> grams_at_ask;  // Gram products started before each ask
  std::size_t stop_at = 0;                  // 0: never
};

Expected<FittedGam> fit_watched(const InterruptCase& c, const testing::Simulated& data,
                                Asks& asks) {
  const IterationHook hook = [&asks] {
    asks.grams_at_ask.push_back(read_work_counts().gram_products);
    return asks.grams_at_ask.size() == asks.stop_at;
  };
  const bool ordinal = c.parameters.r.has_value();
  FitRequest request{.family_name = c.family_name,
                     .parameters = c.parameters,
                     .x = data.x,
                     .data = {.y = ordinal ? as_categories(data.y) : data.y},
                     .smooth = SingleSmoothSpec{.k = 72}};
  return fit_request(std::move(request), hook);
}

TEST(FitInterrupts, AskBetweenEveryGramProductAndStopAtAnyAsk) {
  // 2100 rows are two row blocks and k = 72 makes a block's product exceed the work between
  // asks, so every weighted Gram product asks at its block boundary.
  const auto data = testing::simulate(FamilyKind::Poisson, 2100);
  const std::array cases = {
      InterruptCase{"gaussian", {}},
      InterruptCase{"poisson", {}},
      InterruptCase{"ocat", three_categories()},
      InterruptCase{"elf", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family_name);
    Asks full;
    const std::uint64_t grams_before = read_work_counts().gram_products;
    const auto finished = fit_watched(c, data, full);
    ASSERT_TRUE(finished.has_value()) << finished.error().display();
    ASSERT_GT(full.grams_at_ask.size(), 2U);
    std::uint64_t previous = grams_before;
    std::uint64_t most_between_asks = 0;
    for (const std::uint64_t grams : full.grams_at_ask) {
      most_between_asks = std::max(most_between_asks, grams - previous);
      previous = grams;
    }
    EXPECT_LE(most_between_asks, 1U);

    for (const std::size_t stop_at : {std::size_t{1}, full.grams_at_ask.size() / 2}) {
      Asks stopping;
      stopping.stop_at = stop_at;
      const auto stopped = fit_watched(c, data, stopping);
      ASSERT_FALSE(stopped.has_value()) << "stop at ask " << stop_at;
      EXPECT_TRUE(is_interrupted(stopped.error()));
      EXPECT_EQ(stopping.grams_at_ask.size(), stop_at);  // nothing asks again after a stop
    }
  }
}

}  // namespace
}  // namespace krelm
