// Pearson X² over the residual degrees of freedom, one tight loop per family.
#include "pearson_scale.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "../internal_fault.hpp"
#include "glm_family.hpp"
#include "guards.hpp"
#include "prior_weight.hpp"

namespace krelm {
namespace {

/// Σ_i w_i·r_i²/v_i with (r_i, v_i) = residual_and_variance(y_i, μ_i).
template <class ResidualAndVariance>
double pearson_sum(const Vector& y, const Vector& mu, std::span<const double> prior_weights,
                   ResidualAndVariance residual_and_variance) {
  double total = 0.0;
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    const double weight = prior_weight(prior_weights, i);
    const auto [residual, variance] = residual_and_variance(y[i], mu[i]);
    // Each row adds w_i·r_i²/v_i, with w_i taken through prior_weight, so an empty span counts
    // every row once.
    total += weight * (residual * residual) / variance;
  }
  return total;
}

// The pair each family's lambda returns; pearson_sum unpacks it with a structured binding.
struct ResidualVariance {
  double residual;
  double variance;
};

double pearson_statistic(FamilyKind kind, const Vector& y, const Vector& mu,
                         std::span<const double> prior_weights) {
  // Only these four families get a Pearson sum; every other kind leaves the switch and reaches
  // internal_fault.
  switch (kind) {
    case FamilyKind::QuasiPoisson:
      // V = μ with μ floored; e.g. y = 3, μ = 2 gives r = 1, v = 2, so the row adds w·0.5.
      return pearson_sum(y, mu, prior_weights, [](double yi, double mui) {
        const double m = floor_at(mui, mean_floor);
        return ResidualVariance{yi - m, m};
      });
    case FamilyKind::Gamma:
      return pearson_sum(y, mu, prior_weights, [](double yi, double mui) {
        const double m = floor_at(mui, mean_floor);
        return ResidualVariance{yi - m, m * m};
      });
    case FamilyKind::InverseGaussian:
      return pearson_sum(y, mu, prior_weights, [](double yi, double mui) {
        const double m = floor_at(mui, mean_floor);
        return ResidualVariance{yi - m, m * m * m};
      });
    case FamilyKind::QuasiBinomial:
      // The residual uses the mean floored from below only, while the variance uses the mean also
      // capped at probability_ceiling.
      return pearson_sum(y, mu, prior_weights, [](double yi, double mui) {
        const double floored = floor_at(mui, probability_floor);
        const double probability = ceiling_at(floored, probability_ceiling);
        return ResidualVariance{yi - floored, probability * (1.0 - probability)};
      });
    case FamilyKind::Gaussian:
    case FamilyKind::Bernoulli:
    case FamilyKind::Poisson:
    case FamilyKind::NegBin:
    case FamilyKind::TDist:
    case FamilyKind::Tweedie:
    case FamilyKind::Ocat:
    case FamilyKind::Elf:
      break;
  }
  internal_fault("pearson_scale called for family " + std::string(display_name(kind)));
}

}  // namespace

double pearson_scale(FamilyKind kind, const Vector& y, const Vector& mu,
                     std::span<const double> prior_weights, double edf_total) {
  // Effective degrees of freedom can be fractional; e.g. 100 rows with edf_total = 12.5 leave
  // 87.5.
  const double residual_df = static_cast<double>(y.size()) - edf_total;
  // The statistic is computed before the degrees-of-freedom test, so an unsupported family faults
  // even when residual_df ≤ 0.
  const double statistic = pearson_statistic(kind, y, mu, prior_weights);
  // The negated test also catches a NaN residual_df, along with zero and negative values, and
  // returns NaN.
  if (!(residual_df > 0.0)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return statistic / residual_df;
}

}  // namespace krelm
