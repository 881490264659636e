// Learning rate of the quantile working likelihood (see the header).
#include "quantile_calibration.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "../family/logistic.hpp"

namespace krelm {
namespace {

/// The value at share `level` of the sorted values, linearly interpolated.
double sorted_quantile(const std::vector<double>& sorted, double level) {
  const double position = level * static_cast<double>(sorted.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(position));
  const std::size_t above = std::min(below + 1, sorted.size() - 1);
  const double share = position - static_cast<double>(below);
  return sorted[below] + share * (sorted[above] - sorted[below]);
}

/// Bandwidth of the density estimate: a normal-reference rule on the robust spread of the
/// residuals, as the logistic scale whose standard deviation it is.
double density_bandwidth(const Vector& residuals) {
  std::vector<double> sorted(residuals.begin(), residuals.end());
  std::sort(sorted.begin(), sorted.end());
  const auto n = static_cast<double>(sorted.size());
  const double mean = residuals.mean();
  const double sd = std::sqrt((residuals.array() - mean).square().sum() / n);
  const double iqr = sorted_quantile(sorted, 0.75) - sorted_quantile(sorted, 0.25);
  const double spread = iqr > 0.0 ? std::min(sd, iqr / 1.34) : sd;
  return 0.9 * spread * std::pow(n, -0.2) * std::numbers::sqrt3 / std::numbers::pi;
}

}  // namespace

double calibrated_elf_sigma(const Vector& residuals, const ElfConstants& elf,
                            std::span<const double> prior_weights, double fallback) {
  if (residuals.size() == 0) {
    return fallback;
  }
  const double bandwidth = std::max(density_bandwidth(residuals), elf.lambda);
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
