// The offset: a known per-observation term of the linear predictor, η = Xβ + o. The
// solvers add it wherever η is formed from β and take it off the working response before
// solving for β, so β never absorbs it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "../matrix.hpp"

namespace krelm {

/// values_i += offset_i; an empty offset leaves `values` untouched.
inline void add_offset(std::span<const double> offset, Vector& values) {
  for (std::size_t i = 0; i < offset.size(); ++i) {
    values[static_cast<Eigen::Index>(i)] += offset[i];
  }
}

/// values_i −= offset_i; an empty offset leaves `values` untouched.
inline void subtract_offset(std::span<const double> offset, Vector& values) {
  for (std::size_t i = 0; i < offset.size(); ++i) {
    values[static_cast<Eigen::Index>(i)] -= offset[i];
  }
}

/// y − offset when an offset is given; nothing otherwise (the caller then reads y itself,
/// so a fit without an offset makes no copy).
inline std::optional<Vector> response_less_offset(const Vector& y, std::span<const double> offset) {
  if (offset.empty()) {
    return std::nullopt;
  }
  std::optional<Vector> shifted = y;
  subtract_offset(offset, *shifted);
  return shifted;
}

}  // namespace krelm
