// The stored state of a P-spline term: its knots and centring, all a prediction needs.
#pragma once

#include "../matrix.hpp"

namespace krelm {

/// A cubic B-spline smooth with a difference penalty ("ps").
struct PSplinePredictor {
  Vector knots;        ///< k + 4 evenly spaced knots
  RowMatrix centring;  ///< Z, k × (k−1); k × k identity inside a varying term
};

}  // namespace krelm
