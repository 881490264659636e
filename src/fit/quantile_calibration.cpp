// Learning rate of the quantile working likelihood (see the header).
#include "quantile_calibration.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <vector>

#include "../family/logistic.hpp"
#include "prediction.hpp"

namespace krelm {
namespace {

// An empty span stands for unit weights; otherwise the span is indexed by row, so it is read as
// having one weight per residual.
double weight_of(std::span<const double> prior_weights, std::size_t i) {
  return prior_weights.empty() ? 1.0 : prior_weights[i];
}

/// The smallest residual whose cumulative weight, in ascending order, reaches `level` of the
/// total: weights act as repeated rows, so a weighted fit and its repeated rows agree.
double weighted_quantile(const Vector& residuals, const std::vector<std::size_t>& order,
                         std::span<const double> prior_weights, double total, double level) {
  // Walks the rows in ascending order of residual and stops at the first whose running weight
  // reaches level·total. With four unit weights and level 0.25, the threshold is 1, so the
  // smallest residual is returned.
  double cumulative = 0.0;
  for (const std::size_t i : order) {
    cumulative += weight_of(prior_weights, i);
    if (cumulative >= level * total) {
      return residuals(static_cast<Eigen::Index>(i));
    }
  }
  // Reached only when the running sum never meets level·total, as when rounding leaves it just
  // short at level 1 or the level exceeds 1; the largest residual is then returned.
  return residuals(static_cast<Eigen::Index>(order.back()));
}

/// Indices of the residuals in ascending order of their values.
std::vector<std::size_t> ascending_order(const Vector& residuals) {
  std::vector<std::size_t> order(static_cast<std::size_t>(residuals.size()));
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&residuals](std::size_t a, std::size_t b) {
    return residuals(static_cast<Eigen::Index>(a)) < residuals(static_cast<Eigen::Index>(b));
  });
  return order;
}

double total_weight(std::span<const double> prior_weights, std::size_t n) {
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    total += weight_of(prior_weights, i);
  }
  return total;
}

/// Bandwidth of the density estimate: a normal-reference rule on the weighted robust spread
/// of the residuals, as the logistic scale whose standard deviation it is.
double density_bandwidth(const Vector& residuals, std::span<const double> prior_weights) {
  const auto n = static_cast<std::size_t>(residuals.size());
  const std::vector<std::size_t> order = ascending_order(residuals);
  double total = 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    total += weight_of(prior_weights, i);
    sum += weight_of(prior_weights, i) * residuals(static_cast<Eigen::Index>(i));
  }
  // The mean and variance below divide by the total weight, not total − 1, so integer weights give
  // the same spread as the repeated rows.
  const double mean = sum / total;
  double squares = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double centred = residuals(static_cast<Eigen::Index>(i)) - mean;
    squares += weight_of(prior_weights, i) * centred * centred;
  }
  const double sd = std::sqrt(squares / total);
  const double iqr = weighted_quantile(residuals, order, prior_weights, total, 0.75) -
                     weighted_quantile(residuals, order, prior_weights, total, 0.25);
  // A zero IQR, as when over half the weight sits on tied residuals, would give a zero bandwidth,
  // so the standard deviation alone is used then.
  const double spread = iqr > 0.0 ? std::min(sd, iqr / 1.34) : sd;
  // 0.9·spread·n^(−1/5) is the normal-reference width, and √3/π turns a standard deviation into a
  // logistic scale. For spread 1 and total weight 32, 0.9·0.5·0.551 ≈ 0.248.
  return 0.9 * spread * std::pow(total, -0.2) * std::numbers::sqrt3 / std::numbers::pi;
}

}  // namespace

double elf_density_bandwidth(const Vector& residuals, const ElfConstants& elf,
                             std::span<const double> prior_weights) {
  // The floor at λ_E keeps the curvature bandwidth from ever being narrower than the loss's own
  // smoothing width.
  return std::max(density_bandwidth(residuals, prior_weights), elf.lambda);
}

double sparsity_bandwidth(double tau, double total_weight) {
  const double z = normal_quantile(tau);
  const double density = std::exp(-0.5 * z * z) / std::sqrt(2.0 * std::numbers::pi);
  const double z_interval = normal_quantile(0.975);
  const double rule = std::pow(total_weight, -1.0 / 3.0) * std::pow(z_interval, 2.0 / 3.0) *
                      std::cbrt(1.5 * density * density / (2.0 * z * z + 1.0));
  // At τ = 0.5, z = 0, so the cube root is of 1.5·0.159 ≈ 0.239, about 0.620. With 1.96^(2/3) ≈
  // 1.566, the rule is about 0.97·n^(−1/3), which is 0.097 for n = 1000, well under the cap of
  // 0.25.
  return std::min(rule, 0.5 * std::min(tau, 1.0 - tau));
}

double residual_density_at_quantile(const Vector& residuals, double tau,
                                    std::span<const double> prior_weights) {
  if (residuals.size() == 0) {
    return 0.0;
  }
  const std::vector<std::size_t> order = ascending_order(residuals);
  // The total weight is counted over the sorted indices, which number one per residual.
  const double total = total_weight(prior_weights, order.size());
  const double h = sparsity_bandwidth(tau, total);
  const double upper = weighted_quantile(residuals, order, prior_weights, total, tau + h);
  const double lower = weighted_quantile(residuals, order, prior_weights, total, tau - h);
  // Example: h = 0.05 with Q(τ + h) − Q(τ − h) = 0.4 gives a density of 0.1/0.4 = 0.25. Tied
  // quantiles give 0, which the caller treats as no estimate.
  return upper > lower ? 2.0 * h / (upper - lower) : 0.0;
}

double calibrated_elf_sigma(const Vector& residuals, const ElfConstants& elf,
                            std::span<const double> prior_weights, double fallback) {
  const double density = residual_density_at_quantile(residuals, elf.tau, prior_weights);
  // The negated test sends a zero and a NaN density alike to the fallback.
  if (!(density > 0.0)) {
    return fallback;
  }
  double score_variance = 0.0;
  double total = 0.0;
  for (Eigen::Index i = 0; i < residuals.size(); ++i) {
    const double weight = weight_of(prior_weights, static_cast<std::size_t>(i));
    // τ − 1 + s(r/λ_E) is the smoothed check-loss score of one residual. It lies in (τ − 1, τ) and
    // is near τ − 1 for residuals far below zero.
    const double score = elf.tau - 1.0 + logistic(residuals(i) / elf.lambda);
    score_variance += weight * score * score;
    total += weight;
  }
  const double sigma = score_variance / (total * density);
  // An overflowing or non-positive quotient falls back as well, so the caller always receives a
  // positive σ from here or its own fallback.
  return std::isfinite(sigma) && sigma > 0.0 ? sigma : fallback;
}

}  // namespace krelm
