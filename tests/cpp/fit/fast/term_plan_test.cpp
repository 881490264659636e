// The planned design equals the design built from all rows at once, whatever the blocks,
// for every term kind; and it refuses what fit_additive refuses, with the same message.
#include "fit/fast/term_plan.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "design/additive_design.hpp"
#include "design/predictor.hpp"
#include "design/term_overlap.hpp"
#include "fit/size_bounds.hpp"

namespace krelm {
namespace {

RowMatrix covariates(Eigen::Index n) {
  std::mt19937_64 engine(5);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::normal_distribution<double> normal(0.0, 1.0);
  RowMatrix x(n, 11);
  for (Eigen::Index i = 0; i < n; ++i) {
    x(i, 0) = uniform(engine);
    x(i, 1) = 1e6 + 1e-3 * uniform(engine);  // badly located and scaled
    x(i, 2) = static_cast<double>(i % 7);    // random-effect levels
    x(i, 3) = static_cast<double>(i % 3);    // factor levels
    x(i, 4) = normal(engine);                // a linear covariate
    x(i, 5) = 0.5 + uniform(engine);         // a varying coefficient
    for (Eigen::Index c = 6; c < 11; ++c) {
      x(i, c) = uniform(engine);
    }
  }
  return x;
}

// What the first pass learns from all rows: a column's values, its range, or its moments.
std::vector<Vector> learnt_from(const std::vector<TermSpec>& terms, const RowMatrix& x) {
  std::vector<Vector> learnt;
  for (const LearntColumn& column : learnt_columns(terms)) {
    const auto values = x.col(static_cast<Eigen::Index>(column.col));
    if (column.kind == Learnt::Range) {
      learnt.push_back(Vector{{values.minCoeff(), values.maxCoeff()}});
    } else if (column.kind == Learnt::Moments) {
      const double mean = values.mean();
      learnt.push_back(Vector{
          {static_cast<double>(values.size()), mean, (values.array() - mean).square().sum()}});
    } else {
      learnt.emplace_back(values);
    }
  }
  return learnt;
}

// The plan from blocks of 100, 150 and the remaining rows.
Expected<FastDesign> planned_in_blocks(const std::vector<TermSpec>& terms, const RowMatrix& x) {
  auto supports = term_supports(terms, learnt_from(terms, x), static_cast<std::uint64_t>(x.rows()));
  if (!supports) {
    return std::unexpected(std::move(supports.error()));
  }
  RawBasisSums sums;
  for (const auto& [first, count] : std::vector<std::pair<Eigen::Index, Eigen::Index>>{
           {0, 100}, {100, 150}, {250, x.rows() - 250}}) {
    const RowMatrix block = x.middleRows(first, count);
    auto part = raw_basis_sums(terms, *supports, block);
    if (!part) {
      return std::unexpected(std::move(part.error()));
    }
    if (sums.column_sums.empty() && sums.raw_gram.size() == 0) {
      sums = std::move(*part);
      continue;
    }
    for (std::size_t j = 0; j < sums.column_sums.size(); ++j) {
      sums.column_sums[j] += part->column_sums[j];
    }
    for (std::size_t t = 0; t < terms.size(); ++t) {
      sums.max_abs_row_sums[t] = std::max(sums.max_abs_row_sums[t], part->max_abs_row_sums[t]);
    }
    sums.raw_gram += part->raw_gram;
  }
  return plan_design(terms, *supports, sums);
}

// The in-memory path's design and checks, in fit_additive's order.
Expected<Design> built_in_memory(const std::vector<TermSpec>& terms, const RowMatrix& x) {
  if (auto sized = check_term_sizes(x, terms); !sized) {
    return std::unexpected(std::move(sized.error()));
  }
  auto design = build_additive_design(x, terms);
  if (!design) {
    return design;
  }
  if (auto repeated = check_repeated_smooths(terms); !repeated) {
    return std::unexpected(std::move(repeated.error()));
  }
  if (auto identifiable = check_identifiable(*design, terms); !identifiable) {
    return std::unexpected(std::move(identifiable.error()));
  }
  return design;
}

TEST(PlanDesign, EqualsTheAllRowsDesignForEveryTermKind) {
  const RowMatrix x = covariates(400);
  const std::vector<TermSpec> terms = {
      CrTermSpec{0, 8, {}},
      CrStableTermSpec{1, 6, {}},
      ReTermSpec{2},
      FactorTermSpec{3},
      LinearTermSpec{{4}},
      CrTermSpec{7, 5, 5},
      CrStableTermSpec{1, 5, 10},
      CyclicTermSpec{6, 6, Period{0.0, 1.0}, {}},
      TensorInteractionTermSpec{0, 7, 4, 4},
      TensorTermSpec{8, 9, 4, 3},
  };
  const auto built = built_in_memory(terms, x);
  ASSERT_TRUE(built.has_value()) << built.error().display();
  const auto planned = planned_in_blocks(terms, x);
  ASSERT_TRUE(planned.has_value()) << planned.error().display();
  EXPECT_EQ(planned->null_space_dim, built->null_space_dim);
  ASSERT_EQ(planned->penalties.size(), built->penalties.size());
  for (std::size_t j = 0; j < built->penalties.size(); ++j) {
    const RowMatrix& expected = built->penalties[j].matrix;
    EXPECT_LT((planned->penalties[j].matrix - expected).cwiseAbs().maxCoeff(),
              1e-10 * expected.cwiseAbs().maxCoeff())
        << "penalty " << j;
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

TEST(PlanDesign, RefusesWhatFitAdditiveRefusesWithItsMessage) {
  RowMatrix x = covariates(400);
  x.col(6).setConstant(2.5);  // a constant column
  const std::vector<std::vector<TermSpec>> refused = {
      {CrTermSpec{0, 5, {}}, TensorTermSpec{0, 7, 4, 4}},  // overlap: suggests ti
      {LinearTermSpec{{4, 4}}},
      {LinearTermSpec{{6}}},
      {FactorTermSpec{6}},
      {CrTermSpec{3, 5, {}}},  // k above the distinct values
      {TensorTermSpec{0, 0, 4, 4}},
      {CrTermSpec{0, 5, {}}, CrStableTermSpec{0, 6, {}}},
      {LinearTermSpec{{4}}, LinearTermSpec{{4}}},  // two terms, one direction
  };
  for (const std::vector<TermSpec>& terms : refused) {
    const auto built = built_in_memory(terms, x);
    ASSERT_FALSE(built.has_value());
    const auto planned = planned_in_blocks(terms, x);
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(error_message(planned.error()), error_message(built.error()));
  }
}

TEST(PlanDesign, RefusesColumnsOutsideTheBlock) {
  const auto narrow = check_plan_terms({CrTermSpec{0, 5, 2}}, 2);
  ASSERT_FALSE(narrow.has_value());
  EXPECT_EQ(error_message(narrow.error()),
            "Additive term 0 reads column 2 but x has only 2 columns");
}

}  // namespace
}  // namespace krelm
