// What a fit driver reads of the rows, besides the design: one struct handed down from the
// request, so an option of the data (the offset, say) is one member here rather than one
// more positional parameter in every driver.
#pragma once

#include <cstddef>
#include <optional>

#include "../matrix.hpp"

namespace krelm {

/// The rows of a fit, owned by it: the response, the prior weights and the offset on η, and
/// the number of covariate rows the design was built from (checked against y's length).
struct FitData {
  std::size_t x_rows = 0;
  Vector y;
  std::optional<Vector> weights = std::nullopt;  ///< prior weights; none: all ones
  std::optional<Vector> offset = std::nullopt;   ///< known part of η = Xβ + offset
};

}  // namespace krelm
