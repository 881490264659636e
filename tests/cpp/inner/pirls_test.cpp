// PIRLS: the penalised score equations hold at convergence, the quasi families reproduce
// their parents exactly, and the iteration caps are honoured.
#include "inner/pirls.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "../support/test_models.hpp"
#include "design/design.hpp"
#include "products.hpp"

namespace krelm {
namespace {

// Pairs a family with the label that SCOPED_TRACE prints, so a failing case names its family.
struct FamilyCase {
  const char* label;
  FamilyKind kind;
};

// ∂/∂β [D + βᵀS_λβ] = −2·Xᵀ diag(w/(V·g′)) (y − μ) + 2·S_λβ; for these log/logit links
// w/(V g′) is the Fisher weight times g′, i.e. W·(z − η)/(y − μ).
Vector penalised_score(const RowMatrix& x, const RowMatrix& penalty, const InnerFit& fit) {
  const Vector weighted = fit.working_weights.cwiseProduct(fit.working_response - fit.eta);
  // This is the gradient itself, so at a converged fit each entry is near zero; callers judge it
  // against the size of its terms, not against zero.
  return -2.0 * x.transpose() * weighted + 2.0 * penalty * fit.beta;
}

// For each of four families, a 10-column cr smooth fitted at ρ = 0.5 must converge and satisfy
// every penalised score equation to within 1e-6 relative.
TEST(Pirls, SatisfiesThePenalisedScoreEquations) {
  const std::array cases = {FamilyCase{"poisson", FamilyKind::Poisson},
                            FamilyCase{"bernoulli", FamilyKind::Bernoulli},
                            FamilyCase{"gamma", FamilyKind::Gamma},
                            FamilyCase{"inverse gaussian", FamilyKind::InverseGaussian}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto data = testing::simulate(c.kind, 400);
    Design design = testing::cr_design_of(data.x, 10);
    std::vector<RowMatrix> penalties{design.penalties[0].matrix};
    // Positional fields: model matrix, response, no prior weights, then the penalties.
    const InnerData inner{design.model_matrix, data.y, {}, penalties};
    const Vector rho = Vector::Constant(1, 0.5);
    const auto fit = pirls(inner, PirlsFamily{c.kind}, rho, PirlsSettings{});
    ASSERT_TRUE(fit.has_value());
    EXPECT_TRUE(fit->converged);
    const RowMatrix penalty = penalty_sum(penalties, rho);
    const Vector score = penalised_score(design.model_matrix, penalty, *fit);
    // Relative to the size of the terms that cancel in each equation.
    const Vector residual_terms =
        fit->working_weights.cwiseProduct(fit->working_response - fit->eta).cwiseAbs();
    // Summing absolute values term by term gives each equation the size of the terms that cancel
    // in it, so a coefficient whose data and penalty parts nearly balance is still judged fairly.
    const Vector scale = 2.0 * design.model_matrix.cwiseAbs().transpose() * residual_terms +
                         2.0 * (penalty * fit->beta).cwiseAbs();
    EXPECT_LT(score.cwiseQuotient(scale).cwiseAbs().maxCoeff(), 1e-6);
  }
}

// The offset enters η but not β: η = Xβ + o at the fit, and β solves the penalised score
// equations of that η rather than absorbing o.
TEST(Pirls, AnOffsetEntersEtaAndTheScoreEquationsStillHold) {
  const auto data = testing::simulate(FamilyKind::Poisson, 300);
  Design design = testing::cr_design_of(data.x, 8);
  std::vector<RowMatrix> penalties{design.penalties[0].matrix};
  Vector offset(data.y.size());
  for (Eigen::Index i = 0; i < offset.size(); ++i) {
    // A smooth, bounded offset in [−0.5, 0.5], varied enough that β could not absorb it as a
    // constant shift.
    offset(i) = 0.5 * std::cos(0.1 * static_cast<double>(i));
  }
  // The fifth field is the iteration hook, left null here; the sixth carries the offset.
  const InnerData inner{design.model_matrix, data.y, {}, penalties, nullptr, as_span(offset)};
  const Vector rho = Vector::Constant(1, 0.5);
  const auto fit = pirls(inner, PirlsFamily{FamilyKind::Poisson}, rho, PirlsSettings{});
  ASSERT_TRUE(fit.has_value());
  EXPECT_TRUE(fit->converged);
  // η is rebuilt from β and the offset by hand, so the check fails if the fit leaves the offset
  // out of η.
  const Vector eta = design.model_matrix * fit->beta + offset;
  EXPECT_LT((fit->eta - eta).cwiseAbs().maxCoeff(), 1e-12);
  const RowMatrix penalty = penalty_sum(penalties, rho);
  const Vector score = penalised_score(design.model_matrix, penalty, *fit);
  // An absolute bound scaled by the total count Σy, which sets the size of the terms Xᵀ(y − μ)
  // adds up.
  EXPECT_LT(score.cwiseAbs().maxCoeff(), 1e-6 * data.y.sum());
}

// ρ = −1 gives a lightly penalised fit; EXPECT_EQ demands bitwise equality, so the quasi family
// must follow exactly the same arithmetic as Poisson, not merely agree to a tolerance.
TEST(Pirls, QuasiPoissonReproducesPoissonExactly) {
  const auto data = testing::simulate(FamilyKind::Poisson, 300);
  Design design = testing::cr_design_of(data.x, 8);
  std::vector<RowMatrix> penalties{design.penalties[0].matrix};
  const InnerData inner{design.model_matrix, data.y, {}, penalties};
  const Vector rho = Vector::Constant(1, -1.0);
  const auto poisson = pirls(inner, PirlsFamily{FamilyKind::Poisson}, rho, PirlsSettings{});
  const auto quasi = pirls(inner, PirlsFamily{FamilyKind::QuasiPoisson}, rho, PirlsSettings{});
  ASSERT_TRUE(poisson && quasi);
  EXPECT_EQ(poisson->beta, quasi->beta);
  EXPECT_EQ(poisson->mu, quasi->mu);
  EXPECT_EQ(poisson->deviance, quasi->deviance);
}

TEST(Pirls, HonoursIterationCaps) {
  const auto data = testing::simulate(FamilyKind::Poisson, 200);
  Design design = testing::cr_design_of(data.x, 6);
  std::vector<RowMatrix> penalties{design.penalties[0].matrix};
  const InnerData inner{design.model_matrix, data.y, {}, penalties};
  const Vector rho = Vector::Zero(1);
  // The first setting caps the iterations and the second is the tolerance; with a cap of zero the
  // fit is finalised at the starting β of zero and reported as not converged.
  const auto zero = pirls(inner, PirlsFamily{FamilyKind::Poisson}, rho, PirlsSettings{0, 1e-9});
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->n_iter, 0U);
  EXPECT_FALSE(zero->converged);
  EXPECT_TRUE(zero->beta.isZero());
  const auto one = pirls(inner, PirlsFamily{FamilyKind::Poisson}, rho, PirlsSettings{1, 1e-9});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->n_iter, 1U);  // the first iteration never converges
  EXPECT_FALSE(one->converged);
  // Default settings must reach convergence, and that takes at least two iterations.
  const auto full = pirls(inner, PirlsFamily{FamilyKind::Poisson}, rho, PirlsSettings{});
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(full->converged);
  EXPECT_GE(full->n_iter, 2U);
  // The factor is that of XᵀWX + S_λ with the ridge.
  const RowMatrix hessian =
      design.model_matrix.transpose() * full->working_weights.asDiagonal() * design.model_matrix +
      penalty_sum(penalties, rho);
  // The ridge is left out of the Hessian built here, so the 1e-9 relative tolerance has to absorb
  // it.
  const RowMatrix rebuilt = full->chol_factor * full->chol_factor.transpose();
  EXPECT_LT((rebuilt - hessian).norm(), 1e-9 * hessian.norm());
}

// An explicit vector of ones must give the same β as no prior weights at all, to 1e-12 relative.
TEST(Pirls, UnitPriorWeightsChangeNothing) {
  const auto data = testing::simulate(FamilyKind::Gamma, 150);
  Design design = testing::cr_design_of(data.x, 6);
  std::vector<RowMatrix> penalties{design.penalties[0].matrix};
  const Vector ones = Vector::Ones(150);
  const InnerData plain{design.model_matrix, data.y, {}, penalties};
  const InnerData weighted{design.model_matrix, data.y, as_span(ones), penalties};
  const Vector rho = Vector::Zero(1);
  const auto a = pirls(plain, PirlsFamily{FamilyKind::Gamma}, rho, PirlsSettings{});
  const auto b = pirls(weighted, PirlsFamily{FamilyKind::Gamma}, rho, PirlsSettings{});
  ASSERT_TRUE(a && b);
  // Gamma is chosen here because its fit uses the prior weights beyond a plain count.
  EXPECT_LT((a->beta - b->beta).norm(), 1e-12 * a->beta.norm());
}

}  // namespace
}  // namespace krelm

namespace krelm {
namespace {

TEST(Pirls, AsksTheStopHookEveryIterationAndStopsWithInterrupted) {
  const auto data = testing::simulate(FamilyKind::Poisson, 300);
  Design design = testing::cr_design_of(data.x, 8);
  std::vector<RowMatrix> penalties{design.penalties[0].matrix};
  const Vector rho = Vector::Constant(1, 0.0);

  int asked = 0;
  // Counts each ask and never requests a stop, so the fit runs to its normal end.
  const IterationHook never = [&asked] {
    ++asked;
    return false;
  };
  const InnerData watched{design.model_matrix, data.y, {}, penalties, &never};
  const auto fit = pirls(watched, PirlsFamily{FamilyKind::Poisson}, rho, PirlsSettings{});
  ASSERT_TRUE(fit.has_value());
  // Exactly one ask per iteration: the count of asks equals n_iter.
  EXPECT_EQ(static_cast<std::size_t>(asked), fit->n_iter);
  const InnerData plain{design.model_matrix, data.y, {}, penalties};
  const auto unwatched = pirls(plain, PirlsFamily{FamilyKind::Poisson}, rho, PirlsSettings{});
  ASSERT_TRUE(unwatched.has_value());
  // Exact equality: a hook that never stops must leave the fit unchanged, bit for bit.
  EXPECT_EQ(fit->beta, unwatched->beta);

  int calls = 0;
  // Asks for a stop on its second call, during the second iteration, before the fit can converge.
  const IterationHook second = [&calls] { return ++calls == 2; };
  const InnerData stopped{design.model_matrix, data.y, {}, penalties, &second};
  const auto interrupted_fit =
      pirls(stopped, PirlsFamily{FamilyKind::Poisson}, rho, PirlsSettings{});
  // The stop comes back as an interrupted error, not as a partial fit.
  ASSERT_FALSE(interrupted_fit.has_value());
  EXPECT_TRUE(is_interrupted(interrupted_fit.error()));
}

}  // namespace
}  // namespace krelm
