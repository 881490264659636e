// A design of three smooth terms over differently ordered copies of a simulated covariate,
// and the quantile family's score context on a design, for the tests that check every
// family's score on several terms.
#pragma once

#include <cmath>
#include <cstddef>
#include <memory>
#include <utility>

#include "../fit/shape_data.hpp"
#include "design/additive_design.hpp"
#include "fit/quantile.hpp"
#include "matrix.hpp"
#include "score/shape_families.hpp"

namespace krelm::testing {

/// Three cubic regression smooths (k = 6, 5, 5) of t, frac(7.3t) and frac(3.1t + 0.2), t the
/// first column of `x`.
inline Design three_term_design(const RowMatrix& x) {
  RowMatrix columns(x.rows(), 3);
  for (Eigen::Index i = 0; i < x.rows(); ++i) {
    const double t = x(i, 0);
    columns.row(i) << t, std::fmod(7.3 * t, 1.0), std::fmod(3.1 * t + 0.2, 1.0);
  }
  return *build_additive_design(columns,
                                {CrTermSpec{0, 6, {}}, CrTermSpec{1, 5, {}}, CrTermSpec{2, 5, {}}});
}

/// The quantile driver's first score context: its warm start at λ = 1 on every penalty, its
/// automatic λ_E and the σ its calibration starts from.
inline ElfScoreContext elf_context_of(Design& design, const Vector& y, double tau) {
  RowMatrix unit_penalty = design.penalties[0].matrix;
  for (std::size_t j = 1; j < design.penalties.size(); ++j) {
    unit_penalty += design.penalties[j].matrix;
  }
  auto warm = elf_warm_start(design.model_matrix, unit_penalty, y, tau);
  const ElfTuning tuned = auto_tune_elf(warm->mean_squared_residual, tau, 0.0, 0.0);
  return ElfScoreContext{make_score_context(FamilyKind::Elf, design, y, {}),
                         {tau, tuned.sigma, tuned.lambda},
                         std::move(warm->beta)};
}

/// The joint score's context and family on the three-term design.
struct JointScoreSetup {
  ScoreContext context;
  std::unique_ptr<ShapeFamily> family;
};

/// NegBin, TDist, Tweedie or Ocat with R = `n_cats` categories (the simulated categories
/// capped at R) on 400 rows.
inline JointScoreSetup joint_three_term_setup(FamilyKind kind, std::size_t n_cats = 0) {
  const bool ocat = kind == FamilyKind::Ocat;
  const auto data = ocat ? simulate_ocat(400, {-1.0, 0.0, 1.5}, 2.0) : simulate_shape(kind, 400);
  Vector y = data.y;
  if (ocat) {
    y = y.cwiseMin(static_cast<double>(n_cats));
  }
  Design design = three_term_design(data.x);
  return JointScoreSetup{make_score_context(kind, design, std::move(y), {}),
                         ocat ? std::make_unique<OcatShape>(n_cats) : make_shape_family(kind)};
}

}  // namespace krelm::testing
