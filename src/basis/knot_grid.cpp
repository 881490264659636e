// The knot grid shared by the cr and cyclic bases (see the header).
#include "knot_grid.hpp"

#include <cmath>
#include <string>

#include "../format.hpp"

namespace krelm {

Expected<void> check_knot_grid(const Vector& knots, std::size_t min_knots,
                               std::string_view spline) {
  if (static_cast<std::size_t>(knots.size()) < min_knots) {
    return std::unexpected(invalid_parameter(std::string(spline) + " spline needs k ≥ " +
                                             std::to_string(min_knots) + " (got " +
                                             std::to_string(knots.size()) + ")"));
  }
  for (Eigen::Index j = 1; j < knots.size(); ++j) {
    if (!(knots(j) > knots(j - 1))) {
      return std::unexpected(
          invalid_parameter(std::string(spline) + " spline knots must be strictly increasing"));
    }
  }
  for (Eigen::Index j = 1; j < knots.size(); ++j) {
    // The penalty divides by the cube of a spacing: below ~1e-103 that is an overflow, and
    // every penalty entry would be infinite or NaN.
    const double spacing = knots(j) - knots(j - 1);
    if (!std::isfinite(1.0 / (spacing * spacing * spacing))) {
      return std::unexpected(invalid_parameter(
          std::string(spline) + " spline knots are too close together to evaluate (rescale the " +
          "covariate); got knots " + format_scientific3(knots(j - 1)) + " and " +
          format_scientific3(knots(j)) + ", " + format_scientific3(spacing) + " apart"));
    }
  }
  return {};
}

Vector knot_spacings(const Vector& knots) {
  const Eigen::Index intervals = knots.size() - 1;
  Vector spacings(intervals);
  for (Eigen::Index j = 0; j < intervals; ++j) {
    spacings(j) = knots(j + 1) - knots(j);
  }
  return spacings;
}

Eigen::Index find_interval(const Vector& knots, double value) {
  Eigen::Index lo = 0;
  Eigen::Index hi = knots.size() - 1;
  while (lo < hi - 1) {
    const Eigen::Index mid = (lo + hi) / 2;
    if (value < knots(mid)) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return lo;
}

}  // namespace krelm
