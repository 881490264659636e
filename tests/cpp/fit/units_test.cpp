// The units a fit runs in: data of order one keep their own, data far from one get a
// power-of-two unit (and a shift for a location family far from zero), weights of families
// with an estimated dispersion have mean one, and only the scales a family can absorb are
// moved; the scaled t, Tweedie and inverse Gaussian always run on
// data of exactly unit size.
#include "fit/units.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

namespace krelm {
namespace {

TEST(WorkingUnits, MoveOnlyDataFarFromOneAndOnlyInFamiliesThatAbsorbIt) {
  const Vector order_one = Vector{{-1.2, 0.3, 0.8, 2.0}};
  const Vector with_zeros = Vector{{0.0, 0.0, 2e8, 4e8}};
  const Vector small_weights = Vector::Constant(4, 1e-6);
  const double units_of_order_one_t = spread_about_mean(order_one);  // t runs in exact units
  struct Case {
    std::string_view label;
    FamilyKind family;
    Vector y;
    std::optional<Vector> weights;
    WorkingUnits expected;
  };
  const Case cases[] = {
      {"order one keeps its units", FamilyKind::Gaussian, order_one, std::nullopt, {}},
      // The root mean square, 1.2e-200, lies between 2^-664 and 2^-663: its squares would
      // underflow, its unit does not.
      {"tiny response",
       FamilyKind::Gaussian,
       order_one * 1e-200,
       std::nullopt,
       {0.0, std::exp2(-664.0), 1.0}},
      {"far from zero: shifted by the mean",
       FamilyKind::Gaussian,
       (order_one.array() + 1e9).matrix(),
       std::nullopt,
       {1e9 + 0.475, 1.0, 1.0}},
      // Geometric mean of the positive values: √(8e16) ≈ 2^28.08.
      {"zeros are left out of the log-link unit",
       FamilyKind::QuasiPoisson,
       with_zeros,
       std::nullopt,
       {0.0, std::exp2(28.0), 1.0}},
      {"counts have no other units", FamilyKind::Poisson, with_zeros, std::nullopt, {}},
      {"quasi weights move into the dispersion",
       FamilyKind::QuasiBinomial,
       Vector{{0.0, 1.0, 1.0, 0.0}},
       small_weights,
       {0.0, 1.0, 1e-6}},
      {"Gamma weights move into the dispersion",
       FamilyKind::Gamma,
       Vector{{1.0, 2.0, 3.0, 4.0}},
       small_weights,
       {0.0, 1.0, 1e-6}},
      // Any mean but one is taken out, not only one far from it: Gamma, Tweedie and t scores
      // are not invariant under w → c·w at all.
      {"t weights of mean 3 move too",
       FamilyKind::TDist,
       order_one,
       Vector::Constant(4, 3.0),
       {0.0, units_of_order_one_t, 3.0}},
      {"weights of mean one stay",
       FamilyKind::Gamma,
       Vector{{1.0, 2.0, 3.0, 4.0}},
       Vector{{0.5, 1.5, 1.0, 1.0}},
       {}},
      {"counts keep their weights", FamilyKind::Poisson, with_zeros, small_weights, {}},
      {"non-finite data are left to the checks",
       FamilyKind::Gaussian,
       Vector{{1e-9, std::numeric_limits<double>::quiet_NaN()}},
       std::nullopt,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const WorkingUnits units = working_units(c.family, c.y, c.weights);
    EXPECT_DOUBLE_EQ(units.shift, c.expected.shift);  // the mean, as rounded
    EXPECT_EQ(units.response_scale, c.expected.response_scale);
    EXPECT_EQ(units.weight_scale, c.expected.weight_scale);
  }
}

// Their outer searches settle edf only to 1e-2 .. 1e-5, so y and c·y must be the same
// working data, not data a power of two apart.
TEST(WorkingUnits, ExactUnitsMakeRescaledResponsesTheSameWorkingData) {
  const Vector y = Vector{{0.0, 0.7, 1.9, 3.1, 0.2}};
  for (const FamilyKind family :
       {FamilyKind::TDist, FamilyKind::Tweedie, FamilyKind::InverseGaussian}) {
    const bool location = family == FamilyKind::TDist;
    const Vector base = location ? y : (y.array() + 0.5).matrix();
    const WorkingUnits reference = working_units(family, base, std::nullopt);
    const Vector working = (base.array() - reference.shift) / reference.response_scale;
    for (const double c : {1e-200, 1e-8, 1e4, 1.7, 1e8}) {
      SCOPED_TRACE(c);
      const Vector scaled = base * c;
      const WorkingUnits units = working_units(family, scaled, std::nullopt);
      const Vector rescaled = (scaled.array() - units.shift) / units.response_scale;
      EXPECT_LT((rescaled - working).cwiseAbs().maxCoeff(), 1e-14);
      EXPECT_EQ(units.weight_scale, 1.0);
    }
  }
}

}  // namespace
}  // namespace krelm
