// Frames that are valid JSON documents but describe records that do not hold together:
// each is refused with the inconsistency named, before any prediction could index past
// a matrix.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "fit/persistence/frame.hpp"
#include "sample_fits.hpp"

namespace krelm {
namespace {

// std::get throws std::bad_variant_access unless the predictor holds an AdditivePredictor, so use
// this only on fits built from sample_additive_fit.
AdditivePredictor& additive_of(FittedGam& fit) {
  return std::get<AdditivePredictor>(fit.predictor.value);
}

// Term 2 of the additive sample is the tensor term, on columns (0, 2) according to the expected
// messages below; this reaches into it through additive_of.
TensorPredictor& tensor_of(FittedGam& fit) {
  return std::get<TensorPredictor>(additive_of(fit).term_predictors[2].value);
}

// One damaged record: the label that SCOPED_TRACE shows, a builder that returns a sample fit with
// one part broken, and the part of the error message that follows the fixed "inconsistent record:
// " prefix.
struct ConsistencyCase {
  const char* label;
  std::function<FittedGam()> damaged_fit;
  const char* what;
};

// serialize_fit writes each damaged record without complaint, so these cases check only the
// reader, which must name the first thing that does not hold together.
TEST(PersistenceConsistency, InconsistentRecordsAreRefusedWithWhatIsWrong) {
  using testing::sample_additive_fit;
  using testing::sample_cr_fit;
  const std::vector<ConsistencyCase> cases = {
      {"beta longer than vcov",
       [] {
         FittedGam fit = sample_cr_fit();
         // conservativeResize keeps the first five entries and leaves the new sixth one
         // uninitialised, so the next line gives it a value.
         fit.beta.conservativeResize(6);
         fit.beta[5] = 0.0;
         return fit;
       },
       "beta has 6 entries but vcov is 5 × 5"},
      {"vcov not square",
       [] {
         FittedGam fit = sample_cr_fit();
         // Dropping a column leaves the rows matching beta, yet the message still reports both
         // dimensions of vcov against beta's length.
         fit.vcov.conservativeResize(5, 4);
         return fit;
       },
       "beta has 5 entries but vcov is 5 × 4"},
      {"lambda shorter than rho",
       [] {
         FittedGam fit = sample_cr_fit();
         // sample_cr_fit has one smoothing parameter, so an empty lambda is one entry short of
         // rho.
         fit.lambda.resize(0);
         return fit;
       },
       "rho has 1 entry but lambda has 0 entries"},
      {"edf_per_term longer than rho",
       [] {
         FittedGam fit = sample_cr_fit();
         fit.edf_per_term = Vector::Zero(2);
         return fit;
       },
       "rho has 1 entry but edf_per_term has 2 entries"},
      {"too few knots",
       [] {
         FittedGam fit = sample_cr_fit();
         // Five knots cut to two, one below the minimum of three.
         std::get<CrPredictor>(fit.predictor.value).knots.conservativeResize(2);
         return fit;
       },
       "cr knots has 2 entries; at least 3 are needed"},
      {"centring not k × (k−1)",
       [] {
         FittedGam fit = sample_cr_fit();
         // With k = 5 knots the centring must be 5 × 4; removing one column breaks only that
         // shape.
         std::get<CrPredictor>(fit.predictor.value).centring.conservativeResize(5, 3);
         return fit;
       },
       "cr centring is 5 × 3 but 5 knots need 5 × 4"},
      {"reparam_v not (k−1) × (k−1)",
       [] {
         FittedGam fit = testing::sample_cr_stable_fit();
         // The cr_stable sample has 4 knots, so reparam_v must be 3 × 3; one column is removed.
         std::get<CrStablePredictor>(fit.predictor.value).reparam_v.conservativeResize(3, 2);
         return fit;
       },
       "cr_stable reparam_v is 3 × 2 but 4 knots need 3 × 3"},
      {"one level more than beta has columns for",
       [] {
         FittedGam fit = testing::sample_re_fit();
         // Levels 1, 2, 3, 4 are strictly ascending, so only the width check fires: four levels
         // rebuild five columns, one more than beta's four entries.
         std::get<RePredictor>(fit.predictor.value).levels = Vector::LinSpaced(4, 1.0, 4.0);
         return fit;
       },
       "the predictor rebuilds 5 columns but beta has 4 entries"},
      {"additive lists of different lengths",
       [] {
         FittedGam fit = sample_additive_fit();
         // The three lists must have equal lengths; removing the last cols_used entry leaves 3, 2
         // and 3.
         additive_of(fit).cols_used.pop_back();
         return fit;
       },
       "additive has 3 term predictors, 2 cols_used entries and 3 term_col_ranges"},
      {"nested additive term",
       [] {
         FittedGam fit = sample_additive_fit();
         // An empty additive predictor placed inside the additive one is refused, whatever it
         // holds.
         additive_of(fit).term_predictors[1] = Predictor{AdditivePredictor{}};
         return fit;
       },
       "additive term 1 is itself additive"},
      {"single-column term with two columns",
       [] {
         FittedGam fit = sample_additive_fit();
         additive_of(fit).cols_used[0] = {0, 1};
         return fit;
       },
       "additive term 0 reads one column but its cols_used is [0, 1]"},
      {"single-column term with no column",
       [] {
         FittedGam fit = sample_additive_fit();
         additive_of(fit).cols_used[1] = {};
         return fit;
       },
       "additive term 1 reads one column but its cols_used is []"},
      {"tensor columns differ from cols_used",
       [] {
         FittedGam fit = sample_additive_fit();
         // Order matters: the tensor reads columns (0, 2), so the same two columns listed as [2,
         // 0] are refused.
         additive_of(fit).cols_used[2] = {2, 0};
         return fit;
       },
       "additive term 2 is a tensor on columns (0, 2) but its cols_used is [2, 0]"},
      {"tensor margin with too few knots",
       [] {
         FittedGam fit = sample_additive_fit();
         tensor_of(fit).knots_b.conservativeResize(2);
         return fit;
       },
       "tensor knots_b has 2 entries; at least 3 are needed"},
      {"tensor xp not k × k",
       [] {
         FittedGam fit = sample_additive_fit();
         // xp_a must be square, one row and column per knot; with 3 knots, 3 × 2 is one column
         // short.
         tensor_of(fit).xp_a.conservativeResize(3, 2);
         return fit;
       },
       "tensor xp_a is 3 × 2 but 3 knots_a need 3 × 3"},
      {"tensor centring not k_a·k_b × (k_a·k_b − 1)",
       [] {
         FittedGam fit = sample_additive_fit();
         // The new column is a unit vector, so only the shape is wrong (a fresh column would be
         // uninitialised memory).
         tensor_of(fit).centring.conservativeResizeLike(RowMatrix::Identity(9, 9));
         return fit;
       },
       "tensor centring is 9 × 9 but 3 × 3 margin knots need 9 × 8"},
      {"ranges not starting at column 1",
       [] {
         FittedGam fit = sample_additive_fit();
         // The terms have 3, 2 and 8 columns, so their half-open ranges must be [1, 4), [4, 6) and
         // [6, 14), for a width of 14; [0, 3) has the right length but starts one column early.
         additive_of(fit).term_col_ranges[0] = {0, 3};
         return fit;
       },
       "additive term 0 has column range [0, 3) but its 3 columns start at 1"},
      {"gap between ranges",
       [] {
         FittedGam fit = sample_additive_fit();
         // [5, 7) still spans two columns but leaves column 4 uncovered.
         additive_of(fit).term_col_ranges[1] = {5, 7};
         return fit;
       },
       "additive term 1 has column range [5, 7) but its 2 columns start at 4"},
      {"reversed range",
       [] {
         FittedGam fit = sample_additive_fit();
         // The start 6 is right, but the end 0 lies before it.
         additive_of(fit).term_col_ranges[2] = {6, 0};
         return fit;
       },
       "additive term 2 has column range [6, 0) but its 8 columns start at 6"},
      {"additive width differs from beta",
       [] {
         FittedGam fit = sample_additive_fit();
         // beta and vcov grow together, so the only mismatch left is 15 against the 14 columns the
         // predictor rebuilds.
         fit.beta = Vector::Zero(15);
         fit.vcov = RowMatrix::Zero(15, 15);
         return fit;
       },
       "the predictor rebuilds 14 columns but beta has 15 entries"},
      // Values no fit writes: a centring entry far out of its unit column, a column scaled
      // by a changed digit, unsorted levels, a negative variance.
      {"centring entry of 2^64",
       [] {
         FittedGam fit = sample_cr_fit();
         // 2^64 squared is 2^128 ≈ 3.403e38, which swamps the rest of the unit column and gives
         // the squared length in the message.
         std::get<CrPredictor>(fit.predictor.value).centring(0, 0) = 18446744073709551616.0;
         return fit;
       },
       "cr centring column 0 should have unit length; got squared length 3.403e38"},
      {"tensor centring column rescaled",
       [] {
         FittedGam fit = sample_additive_fit();
         // Scaling a unit column by 1.001 scales its squared length by 1.002001, shown as 1.002e0.
         tensor_of(fit).centring.col(3) *= 1.001;
         return fit;
       },
       "tensor centring column 3 should have unit length; got squared length 1.002e0"},
      {"cr_stable reparametrisation column rescaled",
       [] {
         FittedGam fit = testing::sample_cr_stable_fit();
         auto& reparam = std::get<CrStablePredictor>(fit.predictor.value).reparam_v;
         // The column becomes (2, 0, 0), whose squared length is 4.
         reparam.col(1).setZero();
         reparam(0, 1) = 2.0;
         return fit;
       },
       "cr_stable reparam_v column 1 should have unit length; got squared length 4.000e0"},
      {"re levels out of order",
       [] {
         FittedGam fit = testing::sample_re_fit();
         // Checked pairwise: 1 < 3 passes and 3 > 2 is reported.
         std::get<RePredictor>(fit.predictor.value).levels = Vector{{1.0, 3.0, 2.0}};
         return fit;
       },
       "re levels must be strictly ascending; got 3 before 2"},
      {"negative variance",
       [] {
         FittedGam fit = sample_cr_fit();
         // Even the smallest negative variance is refused; no tolerance applies on the diagonal.
         fit.vcov(2, 2) = -1e-300;
         return fit;
       },
       "vcov diagonal entry 2 is a variance and cannot be negative; got -1.000e-300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case builds its fit afresh, so no damage carries over from one case to the next.
    const auto frame = serialize_fit(c.damaged_fit());
    ASSERT_TRUE(frame.has_value());
    const auto loaded = deserialize_fit(*frame);
    ASSERT_FALSE(loaded.has_value());
    // Every inconsistency surfaces as InvalidParameter, the same kind the damaged-frame test
    // expects for anything it refuses.
    ASSERT_TRUE(std::holds_alternative<InvalidParameter>(loaded.error().value));
    EXPECT_EQ(error_message(loaded.error()),
              std::string("FittedGam::deserialize: inconsistent record: ") + c.what);
  }
}

// Guards against the checks refusing too much: a tensor predictor that is not inside an additive
// one, and an additive predictor with no terms, are both valid records.
TEST(PersistenceConsistency, StandaloneTensorAndEmptyAdditiveAreConsistent) {
  // A fixed seed gives the same sampled fits on every run.
  std::mt19937_64 rng(9);
  const FittedGam tensor_fit =
      testing::sample_fit(rng, Predictor{testing::sample_tensor(rng, 1, 0, 3, 4)}, 12, 2);
  const FittedGam intercept_only = testing::sample_fit(rng, Predictor{AdditivePredictor{}}, 1, 0);
  for (const FittedGam* fit : {&tensor_fit, &intercept_only}) {
    const auto frame = serialize_fit(*fit);
    ASSERT_TRUE(frame.has_value());
    const auto loaded = deserialize_fit(*frame);
    // gtest builds the streamed message only when the expectation fails, so error() is read only
    // when the load failed.
    EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
  }
}

}  // namespace
}  // namespace krelm
