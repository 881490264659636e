// The restricted-likelihood score on a design holding every later term kind (linear, factor,
// cyclic, varying coefficient, tensor interaction): it agrees with a dense brute-force REML up
// to a constant, and its gradient with central differences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "design/additive_design.hpp"
#include "score/envelope.hpp"

namespace krelm {
namespace {

struct Data {
  RowMatrix x;
  Vector y;
};

Data every_kind_data() {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> normal(0.0, 1.0);
  const Eigen::Index n = 240;
  Data data{RowMatrix(n, 5), Vector(n)};
  for (Eigen::Index r = 0; r < n; ++r) {
    data.x.row(r) << unit(rng), unit(rng), 1.0 + normal(rng), unit(rng), static_cast<double>(r % 3);
    const auto& row = data.x.row(r);
    data.y(r) = std::sin(6.283185307179586 * row(0)) + std::cos(3.0 * row(1)) * row(2) +
                0.5 * row(3) + 0.3 * row(4) + row(0) * row(1) + 0.3 * normal(rng);
  }
  return data;
}

Design every_kind_design(const RowMatrix& x) {
  const std::vector<TermSpec> terms = {
      LinearTermSpec{{3}},
      FactorTermSpec{4},
      CyclicTermSpec{0, 6, Period{0.0, 1.0}, {}},
      CrTermSpec{1, 5, 2},
      TensorInteractionTermSpec{0, 1, 4, 4},
  };
  return *build_additive_design(x, terms);
}

// −ℓ_R up to a constant: ½ log det(XᵀX + S_λ) − ½ log|S_λ|₊ + (n − M_p)/2·log(Dp/(n − M_p)).
double brute_force_reml(const Design& design, const Vector& y, const Vector& rho) {
  const RowMatrix& x = design.model_matrix;
  RowMatrix penalty = RowMatrix::Zero(x.cols(), x.cols());
  for (std::size_t j = 0; j < design.penalties.size(); ++j) {
    penalty += std::exp(rho(static_cast<Eigen::Index>(j))) * design.penalties[j].matrix;
  }
  const RowMatrix a = x.transpose() * x + penalty;
  const Vector beta = a.llt().solve(x.transpose() * y);
  const double dp = (y - x * beta).squaredNorm() + beta.dot(penalty * beta);
  const Eigen::SelfAdjointEigenSolver<RowMatrix> penalty_eigen(penalty);
  const auto rank = x.cols() - static_cast<Eigen::Index>(design.null_space_dim);
  double log_pdet = 0.0;
  for (Eigen::Index i = penalty.rows() - rank; i < penalty.rows(); ++i) {
    log_pdet += std::log(penalty_eigen.eigenvalues()(i));
  }
  const double residual_dof =
      static_cast<double>(y.size()) - static_cast<double>(design.null_space_dim);
  return 0.5 * std::log(a.determinant()) - 0.5 * log_pdet +
         0.5 * residual_dof * std::log(dp / residual_dof);
}

TEST(NewTermsScore, GaussianScoreMatchesBruteForceRemlAndItsDifferences) {
  const Data data = every_kind_data();
  const Design design = every_kind_design(data.x);
  ASSERT_EQ(design.penalties.size(), 4U);  // cyclic, varying, two for the interaction
  // Unpenalised: intercept, linear, two factor dummies, the varying smooth's z and z·x, and
  // the interaction's product of the two centred linear functions.
  EXPECT_EQ(design.null_space_dim, 7U);
  Design scored = every_kind_design(data.x);  // the context takes its matrices
  const ScoreContext context = make_score_context(FamilyKind::Gaussian, scored, data.y, {});
  const std::vector<Vector> points = {Vector{{0.0, 0.0, 0.0, 0.0}}, Vector{{-2.0, 1.0, 3.0, -1.0}},
                                      Vector{{2.5, -1.5, 0.5, 4.0}}};
  const double offset =
      laml_score(context, points[0])->value - brute_force_reml(design, data.y, points[0]);
  for (const Vector& rho : points) {
    const auto score = laml_score(context, rho);
    ASSERT_TRUE(score.has_value());
    EXPECT_NEAR(score->value - brute_force_reml(design, data.y, rho), offset, 1e-8);
    for (Eigen::Index j = 0; j < rho.size(); ++j) {
      const double h = 1e-4;
      Vector up = rho;
      Vector down = rho;
      up(j) += h;
      down(j) -= h;
      const double difference =
          (laml_score(context, up)->value - laml_score(context, down)->value) / (2 * h);
      EXPECT_NEAR(score->gradient(j), difference, 1e-6 * std::max(1.0, std::abs(difference)));
    }
  }
}

}  // namespace
}  // namespace krelm
