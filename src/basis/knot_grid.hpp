// The knot grid both cubic spline bases stand on: the check that the knots can carry a
// spline, the spacings between neighbours and the interval a value falls in.
#pragma once

#include <cstddef>
#include <string_view>

#include "../error.hpp"
#include "../matrix.hpp"

namespace krelm {

/// At least `min_knots` knots, strictly increasing. Errors: InvalidParameter "{spline}
/// spline needs k ≥ {min_knots} (got {k})", then "{spline} spline knots must be strictly
/// increasing" (NaN fails too).
[[nodiscard]] Expected<void> check_knot_grid(const Vector& knots, std::size_t min_knots,
                                             std::string_view spline);

/// h_j = knots[j + 1] − knots[j], j = 0 … k − 2.
[[nodiscard]] Vector knot_spacings(const Vector& knots);

/// Interval lo with knots[lo] ≤ value, by bisection; a value equal to an interior knot takes
/// the interval to its right, a NaN ends in the last interval.
[[nodiscard]] Eigen::Index find_interval(const Vector& knots, double value);

}  // namespace krelm
