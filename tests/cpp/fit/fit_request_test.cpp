// The fit request: borrowed covariates reach the fit without a copy, and the family table
// maps every accepted name back to its family.
#include "fit/fit_request.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string_view>

#include "../support/test_models.hpp"
#include "family/family.hpp"

namespace krelm {
namespace {

TEST(FitRequest, BorrowsStridedCovariatesAndFitsThemAsACopy) {
  const auto data = testing::simulate(FamilyKind::Poisson, 300);
  // x sits in column 1 of every second row of a wider buffer: strides (2·3, 1) doubles.
  RowMatrix buffer = RowMatrix::Constant(600, 3, 1e300);
  for (Eigen::Index i = 0; i < 300; ++i) {
    buffer(2 * i, 1) = data.x(i, 0);
  }
  const MatrixView strided(buffer.data() + 1, 300, 1, Strides(6, 1));
  FitRequest request{.family_name = "poisson",
                     .parameters = {},
                     .x = strided,
                     .data = {.y = data.y},
                     .smooth = {}};
  EXPECT_EQ(request.x.data(), buffer.data() + 1);
  EXPECT_EQ(request.x.outerStride(), 6);

  const RowMatrix contiguous = strided;
  FitRequest copied{.family_name = "poisson",
                    .parameters = {},
                    .x = contiguous,
                    .data = {.y = data.y},
                    .smooth = {}};
  const auto from_view = fit_request(std::move(request));
  const auto from_copy = fit_request(std::move(copied));
  ASSERT_TRUE(from_view.has_value()) << from_view.error().display();
  ASSERT_TRUE(from_copy.has_value()) << from_copy.error().display();
  EXPECT_EQ(from_view->beta, from_copy->beta);  // same operations on the same values
}

TEST(FamilyTable, EveryAcceptedNameLeadsBackToItsFamily) {
  for (const FamilyKind kind : all_families) {
    const FamilyTraits& row = traits_of(kind);
    SCOPED_TRACE(row.display_name);
    for (const std::string_view name : row.accepted_names) {
      EXPECT_EQ(family_named(name), kind) << name;
    }
  }
  for (const std::string_view unknown : {"Gaussian", " poisson", "", "gaussian "}) {
    EXPECT_FALSE(family_named(unknown).has_value()) << unknown;
  }
}

}  // namespace
}  // namespace krelm
