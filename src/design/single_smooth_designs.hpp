// The single-smooth design table: "cr", "re" and "cr_stable", each a smooth of column 0
// of x with exactly one penalty block. Names match exactly and case-sensitively.
#pragma once

#include <cstddef>
#include <string_view>

#include "../error.hpp"
#include "../matrix.hpp"
#include "../stop_request.hpp"
#include "design.hpp"

namespace krelm {

/// InvalidParameter "design must be 'cr', 're', or 'cr_stable'; got {design}" for any other
/// name.
[[nodiscard]] Expected<void> check_single_smooth_design_name(std::string_view name);

/// The checks of build_single_smooth_design before any basis is built, in its order: the
/// name, "x must have at least one column", then a non-finite value in column 0.
[[nodiscard]] Expected<void> check_single_smooth_input(std::string_view name, const MatrixRef& x);

/// The named design of column 0 of x (k is read by "cr" and "cr_stable"). Errors: the name
/// check above, "x must have at least one column", a non-finite value in column 0, then the
/// builder's own errors (Interrupted among them, from `stop`).
[[nodiscard]] Expected<Design> build_single_smooth_design(std::string_view name, const MatrixRef& x,
                                                          std::size_t k,
                                                          const IterationHook* stop = nullptr);

}  // namespace krelm
