// A Vector from a braced list of values, for fixtures written inline.
#pragma once

#include <initializer_list>

#include "matrix.hpp"

namespace krelm::testing {

inline Vector vector_of(std::initializer_list<double> values) {
  Vector v(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (const double value : values) {
    v(i++) = value;
  }
  return v;
}

}  // namespace krelm::testing
