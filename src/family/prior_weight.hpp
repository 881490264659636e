// The prior weight of row i: an empty span means every row has weight 1.
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <span>

namespace krelm {

[[nodiscard]] inline double prior_weight(std::span<const double> prior_weights, Eigen::Index i) {
  return prior_weights.empty() ? 1.0 : prior_weights[static_cast<std::size_t>(i)];
}

}  // namespace krelm
