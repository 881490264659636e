// Inner fits per score evaluation along a whole outer search on a three-term design, for
// every kind of driver: counted with the work counters, never timed.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "../support/test_models.hpp"
#include "../support/three_terms.hpp"
#include "outer/outer_newton.hpp"
#include "score/envelope.hpp"
#include "score/shape_families.hpp"
#include "work_counters.hpp"

namespace krelm {
namespace {

struct CostCase {
  const char* label;
  FamilyKind kind;
  std::size_t n_cats;  ///< Ocat only
  std::uint64_t fits_per_evaluation;
};

struct SearchCost {
  OuterResult outer;
  std::vector<std::uint64_t> fits;  ///< inner fits of each score evaluation, in order
};

/// Runs outer_newton on `score` from `start` and records the inner fits of every
/// evaluation, the trial points of the line search included.
SearchCost counted_search(const ScoreFunction& score, const Vector& start) {
  SearchCost cost;
  auto outer = outer_newton(
      [&](const Vector& at) {
        const std::uint64_t before = read_work_counts().inner_fits;
        auto evaluated = score(at);
        cost.fits.push_back(read_work_counts().inner_fits - before);
        return evaluated;
      },
      start);
  EXPECT_TRUE(outer.has_value());
  if (outer) {
    cost.outer = *std::move(outer);
  }
  return cost;
}

SearchCost search_cost(const CostCase& c) {
  const Vector rho0 = Vector::Zero(3);
  switch (c.kind) {
    case FamilyKind::NegBin:
    case FamilyKind::TDist:
    case FamilyKind::Tweedie:
    case FamilyKind::Ocat: {
      const testing::JointScoreSetup setup = testing::joint_three_term_setup(c.kind, c.n_cats);
      const ScoreContext& context = setup.context;
      const ShapeFamily* family = setup.family.get();
      Vector start = Vector::Zero(3 + static_cast<Eigen::Index>(family->shape_count()));
      start.tail(static_cast<Eigen::Index>(family->shape_count())).setConstant(0.5);
      return counted_search(
          [&](const Vector& at) { return shape_score_with_hessian(context, *family, at); }, start);
    }
    case FamilyKind::Elf: {
      const auto data = testing::simulate(FamilyKind::Gaussian, 400);
      Design design = testing::three_term_design(data.x);
      const ElfScoreContext context = testing::elf_context_of(design, data.y, 0.5);
      return counted_search([&](const Vector& at) { return elf_score_with_hessian(context, at); },
                            rho0);
    }
    default: {
      const auto data = testing::simulate(c.kind, 400);
      Design design = testing::three_term_design(data.x);
      const ScoreContext context = make_score_context(c.kind, design, data.y, {});
      return counted_search([&](const Vector& at) { return score_with_hessian(context, at); },
                            rho0);
    }
  }
}

// With m = 3 penalties and s shape components, every evaluation costs what the rules of
// one smooth imply per component: one centre fit and 2 fits per ρ column of the Hessian
// (1 + 2m = 7, as for every exponential family and the quantile family). The shape families
// add 2 refits per shape column of the Hessian and, where the shape gradient is differenced
// rather than analytic, 2 refits per shape component for it and one corner refit per pair of
// shape components; a full differenced gradient per Hessian column, as with one penalty,
// would cost (1 + 2s)(1 + 2(m + s)): 27 fits for negbin and 55 for tdist.
TEST(ThreeTermSearchCost, EveryEvaluationCostsTheFitsItsRulesImply) {
  const std::array cases = {
      CostCase{"poisson", FamilyKind::Poisson, 0, 7},
      CostCase{"binomial", FamilyKind::Bernoulli, 0, 7},
      CostCase{"gamma", FamilyKind::Gamma, 0, 7},
      CostCase{"inverse_gaussian", FamilyKind::InverseGaussian, 0, 7},
      CostCase{"elf", FamilyKind::Elf, 0, 7},
      CostCase{"negbin: 7 + 2 + 2", FamilyKind::NegBin, 0, 11},
      CostCase{"tweedie: 7 + 4, analytic shape gradient", FamilyKind::Tweedie, 0, 11},
      CostCase{"tdist: 7 + 4 + 4 + 1", FamilyKind::TDist, 0, 16},
      CostCase{"ocat R = 3: 7 + 2 + 2", FamilyKind::Ocat, 3, 11},
      CostCase{"ocat R = 4: 7 + 4 + 4 + 1", FamilyKind::Ocat, 4, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const SearchCost cost = search_cost(c);
    EXPECT_TRUE(cost.outer.converged);
    ASSERT_GE(cost.fits.size(), cost.outer.iters + 1);  // the start, then ≥ 1 per iteration
    for (std::size_t e = 0; e < cost.fits.size(); ++e) {
      EXPECT_EQ(cost.fits[e], c.fits_per_evaluation) << "evaluation " << e;
    }
  }
}

}  // namespace
}  // namespace krelm
