// Learning rate of the quantile working likelihood (see the header).
#include "quantile_calibration.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <vector>

#include "../family/logistic.hpp"

namespace krelm {
namespace {

double weight_of(std::span<const double> prior_weights, std::size_t i) {
  return prior_weights.empty() ? 1.0 : prior_weights[i];
}

/// The smallest residual whose cumulative weight, in ascending order, reaches `level` of the
/// total: weights act as repeated rows, so a weighted fit and its repeated rows agree.
double weighted_quantile(const Vector& residuals, const std::vector<std::size_t>& order,
                         std::span<const double> prior_weights, double total, double level) {
  double cumulative = 0.0;
  for (const std::size_t i : order) {
    cumulative += weight_of(prior_weights, i);
    if (cumulative >= level * total) {
      return residuals(static_cast<Eigen::Index>(i));
    }
  }
  return residuals(static_cast<Eigen::Index>(order.back()));
}

/// Bandwidth of the density estimate: a normal-reference rule on the weighted robust spread
/// of the residuals, as the logistic scale whose standard deviation it is.
double density_bandwidth(const Vector& residuals, std::span<const double> prior_weights) {
  const auto n = static_cast<std::size_t>(residuals.size());
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&residuals](std::size_t a, std::size_t b) {
    return residuals(static_cast<Eigen::Index>(a)) < residuals(static_cast<Eigen::Index>(b));
  });
  double total = 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    total += weight_of(prior_weights, i);
    sum += weight_of(prior_weights, i) * residuals(static_cast<Eigen::Index>(i));
  }
  const double mean = sum / total;
  double squares = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double centred = residuals(static_cast<Eigen::Index>(i)) - mean;
    squares += weight_of(prior_weights, i) * centred * centred;
  }
  const double sd = std::sqrt(squares / total);
  const double iqr = weighted_quantile(residuals, order, prior_weights, total, 0.75) -
                     weighted_quantile(residuals, order, prior_weights, total, 0.25);
  const double spread = iqr > 0.0 ? std::min(sd, iqr / 1.34) : sd;
  return 0.9 * spread * std::pow(total, -0.2) * std::numbers::sqrt3 / std::numbers::pi;
}

}  // namespace

double elf_density_bandwidth(const Vector& residuals, const ElfConstants& elf,
                             std::span<const double> prior_weights) {
  return std::max(density_bandwidth(residuals, prior_weights), elf.lambda);
}

double calibrated_elf_sigma(const Vector& residuals, const ElfConstants& elf,
                            std::span<const double> prior_weights, double fallback) {
  if (residuals.size() == 0) {
    return fallback;
  }
  const double bandwidth = elf_density_bandwidth(residuals, elf, prior_weights);
  double score_variance = 0.0;
  double density = 0.0;
  for (Eigen::Index i = 0; i < residuals.size(); ++i) {
    const double weight = prior_weights.empty() ? 1.0 : prior_weights[static_cast<std::size_t>(i)];
    const double score = elf.tau - 1.0 + logistic(residuals(i) / elf.lambda);
    const double s = logistic(residuals(i) / bandwidth);
    score_variance += weight * score * score;
    density += weight * s * (1.0 - s) / bandwidth;
  }
  const double sigma = score_variance / density;
  return std::isfinite(sigma) && sigma > 0.0 ? sigma : fallback;
}

}  // namespace krelm
