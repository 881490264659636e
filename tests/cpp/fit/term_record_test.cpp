// The record of terms read off a predictor: penalties numbered in term order (none for
// unpenalised kinds, two for tensor products), each term's λ and edf, default labels, and
// no read past a short λ or edf vector.
#include "fit/term_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace krelm {
namespace {

Predictor additive_of_four() {
  AdditivePredictor additive;
  additive.term_predictors.push_back(Predictor{LinearPredictor{{2, 3}}});
  additive.term_predictors.push_back(Predictor{CrPredictor{}});
  additive.term_predictors.push_back(Predictor{TensorPredictor{}});
  VaryingPredictor varying;
  varying.col = 1;
  varying.by_col = 4;
  varying.smooth.push_back(Predictor{CyclicPredictor{}});
  additive.term_predictors.push_back(Predictor{std::move(varying)});
  additive.cols_used = {{2, 3}, {0}, {0, 1}, {1, 4}};
  additive.term_col_ranges = {{1, 3}, {3, 8}, {8, 20}, {20, 25}};
  return Predictor{std::move(additive)};
}

TEST(TermRecord, NumbersPenaltiesInTermOrderWithTheirLambdaAndEdf) {
  const Vector lambda{{0.5, 2.0, 3.0, 7.0}};
  const Vector edf{{3.25, 10.5, 9.75, 2.0}};
  const std::vector<std::string> labels = {"a + b", "s(x)"};
  const std::vector<TermRecord> terms = term_records(additive_of_four(), lambda, edf, labels);
  ASSERT_EQ(terms.size(), 4U);
  EXPECT_EQ(terms[0].label, "a + b");
  EXPECT_EQ(terms[1].label, "s(x)");
  EXPECT_EQ(terms[2].label, "te(x0, x1)");  // beyond the given labels: kind and columns
  EXPECT_EQ(terms[3].label, "cc(x1, by=x4)");
  EXPECT_EQ(terms[0].kind, "linear");
  EXPECT_EQ(terms[3].kind, "cc");
  EXPECT_EQ(terms[3].by, std::optional<std::uint64_t>(4));
  EXPECT_TRUE(terms[0].penalties.empty());
  EXPECT_EQ(terms[1].penalties, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(terms[2].penalties, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(terms[3].penalties, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(terms[2].lambda, (Vector{{2.0, 3.0}}));
  EXPECT_EQ(terms[0].edf, 2.0);                 // the width of an unpenalised term
  EXPECT_EQ(terms[1].edf, 3.25);                // its one penalty's edf
  EXPECT_EQ(terms[2].edf, 10.5 + 9.75 - 12.0);  // the width less once per extra penalty
  EXPECT_EQ(terms[3].first, 20U);
  EXPECT_EQ(terms[3].last, 25U);
}

TEST(TermRecord, ShortVectorsGiveNaNNotAReadPastTheEnd) {
  const std::vector<TermRecord> terms =
      term_records(additive_of_four(), Vector{{1.0}}, Vector{{4.0}});
  EXPECT_EQ(terms[1].edf, 4.0);
  EXPECT_TRUE(std::isnan(terms[2].lambda(0)));
  EXPECT_TRUE(std::isnan(terms[2].edf));
}

TEST(TermRecord, ASingleSmoothIsOneTermOverEveryColumnButTheIntercept) {
  RePredictor re;
  re.levels = Vector{{1.0, 2.0, 3.0}};
  const std::vector<TermRecord> terms = term_records(Predictor{re}, Vector{{5.0}}, Vector{{1.5}});
  ASSERT_EQ(terms.size(), 1U);
  EXPECT_EQ(terms[0].label, "re(x0)");
  EXPECT_EQ(terms[0].first, 1U);
  EXPECT_EQ(terms[0].last, 4U);
  EXPECT_EQ(terms[0].edf, 1.5);
}

}  // namespace
}  // namespace krelm
