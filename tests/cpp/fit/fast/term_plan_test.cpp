// The planned design equals the design built from all rows at once, whatever the blocks.
#include "fit/fast/term_plan.hpp"

#include <gtest/gtest.h>

#include <random>

#include "design/additive_design.hpp"
#include "design/predictor.hpp"

namespace krelm {
namespace {

RowMatrix covariates(Eigen::Index n) {
  std::mt19937_64 engine(5);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  RowMatrix x(n, 3);
  for (Eigen::Index i = 0; i < n; ++i) {
    x(i, 0) = uniform(engine);
    x(i, 1) = 1e6 + 1e-3 * uniform(engine);  // badly located and scaled
    x(i, 2) = static_cast<double>(i % 7);    // factor levels
  }
  return x;
}

TEST(PlanDesign, EqualsTheAllRowsDesign) {
  const RowMatrix x = covariates(300);
  const std::vector<TermSpec> terms = {CrTermSpec{0, 8}, CrStableTermSpec{1, 6}, ReTermSpec{2}};
  const auto built = build_additive_design(x, terms);
  ASSERT_TRUE(built.has_value());
  std::vector<Vector> distinct;
  for (Eigen::Index c = 0; c < 3; ++c) {
    distinct.emplace_back(x.col(c));
  }
  const auto supports = term_supports(terms, distinct);
  ASSERT_TRUE(supports.has_value());
  RawBasisSums sums;
  for (const auto& [first, count] :
       std::vector<std::pair<Eigen::Index, Eigen::Index>>{{0, 100}, {100, 150}, {250, 50}}) {
    const RowMatrix block = x.middleRows(first, count);
    const auto part = raw_basis_sums(terms, *supports, block);
    ASSERT_TRUE(part.has_value());
    if (sums.column_sums.empty()) {
      sums = *part;
      continue;
    }
    for (std::size_t t = 0; t < terms.size(); ++t) {
      sums.column_sums[t] += part->column_sums[t];
      sums.max_abs_row_sums[t] = std::max(sums.max_abs_row_sums[t], part->max_abs_row_sums[t]);
    }
  }
  const auto planned = plan_design(terms, *supports, sums);
  ASSERT_TRUE(planned.has_value()) << planned.error().display();
  EXPECT_EQ(planned->null_space_dim, built->null_space_dim);
  ASSERT_EQ(planned->penalties.size(), built->penalties.size());
  for (std::size_t j = 0; j < built->penalties.size(); ++j) {
    const RowMatrix& expected = built->penalties[j].matrix;
    EXPECT_LT((planned->penalties[j].matrix - expected).cwiseAbs().maxCoeff(),
              1e-10 * expected.cwiseAbs().maxCoeff());
    EXPECT_EQ(planned->penalties[j].rank, built->penalties[j].rank);
  }
  // Column sums in another order change the centring only by rounding; the rebuilt matrix
  // matches up to the sign of each cr_stable column, which the eigen-solver chooses freely.
  const auto rebuilt = rebuild(planned->predictor, x);
  ASSERT_TRUE(rebuilt.has_value());
  ASSERT_EQ(rebuilt->cols(), built->model_matrix.cols());
  for (Eigen::Index c = 0; c < rebuilt->cols(); ++c) {
    const double same = (rebuilt->col(c) - built->model_matrix.col(c)).cwiseAbs().maxCoeff();
    const double flipped = (rebuilt->col(c) + built->model_matrix.col(c)).cwiseAbs().maxCoeff();
    EXPECT_LT(std::min(same, flipped), 1e-9) << "column " << c;
  }
}

TEST(PlanDesign, RefusesTensorTermsAndNarrowBlocks) {
  const std::vector<TermSpec> tensor = {CrTermSpec{0, 5}, TensorTermSpec{0, 1, 4, 4}};
  const auto refused = check_plan_terms(tensor, 3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_message(refused.error()),
            "chunked fitting: term 1 is a tensor term; supported terms are cr, cr_stable and re");
  const auto narrow = check_plan_terms({CrTermSpec{2, 5}}, 2);
  ASSERT_FALSE(narrow.has_value());
  EXPECT_EQ(error_message(narrow.error()),
            "Additive term 0 reads column 2 but x has only 2 columns");
}

}  // namespace
}  // namespace krelm
