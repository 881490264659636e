// A fit with a non-finite scale, edf, coefficient or REML value is never reported as
// converged.
#include "fit/finite_result.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string_view>

namespace krelm {
namespace {

// Every field the check reads is finite and converged is set, so each case below spoils exactly
// one field of an otherwise acceptable fit.
FittedGam finite_converged_fit() {
  FittedGam fit;
  fit.beta = Vector::Ones(3);
  fit.scale = 1.0;
  fit.edf_total = 2.5;
  fit.edf_per_term = Vector::Constant(1, 1.5);
  fit.reml_value = 10.0;
  fit.converged = true;
  return fit;
}

TEST(FiniteResult, ClearsConvergedAndNamesTheFirstNonFiniteField) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view field;
    std::function<void(FittedGam&)> spoil;
  };
  // Both edf_total and an entry of edf_per_term are reported under the single name "edf".
  const Case cases[] = {
      {"scale", [](FittedGam& f) { f.scale = nan; }},
      {"edf", [](FittedGam& f) { f.edf_total = inf; }},
      {"edf", [](FittedGam& f) { f.edf_per_term(0) = nan; }},
      {"beta", [](FittedGam& f) { f.beta(2) = -inf; }},
      {"reml_value", [](FittedGam& f) { f.reml_value = nan; }},
  };
  for (const Case& c : cases) {
    FittedGam fit = finite_converged_fit();
    c.spoil(fit);
    // first_non_finite_field names the spoiled field; refuse_non_finite_convergence then must
    // clear converged.
    EXPECT_EQ(first_non_finite_field(fit), c.field);
    refuse_non_finite_convergence(fit);
    EXPECT_FALSE(fit.converged) << c.field;
  }
  // For an all-finite fit, no field is named and converged stays true.
  FittedGam finite = finite_converged_fit();
  EXPECT_EQ(first_non_finite_field(finite), std::nullopt);
  refuse_non_finite_convergence(finite);
  EXPECT_TRUE(finite.converged);
}

}  // namespace
}  // namespace krelm
