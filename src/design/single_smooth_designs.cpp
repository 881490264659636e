// The single-smooth design table (see the header).
#include "single_smooth_designs.hpp"

#include <array>
#include <string>

#include "../fit/data_checks.hpp"
#include "cr_design.hpp"
#include "cr_stable_design.hpp"
#include "re_design.hpp"

namespace krelm {

Expected<void> check_single_smooth_design_name(std::string_view name) {
  // Names are compared exactly, so "CR" or " cr" fail here, before any other check runs.
  if (name != "cr" && name != "re" && name != "cr_stable") {
    return std::unexpected(
        invalid_parameter("design must be 'cr', 're', or 'cr_stable'; got " + std::string(name)));
  }
  return {};
}

Expected<void> check_single_smooth_input(std::string_view name, const MatrixRef& x) {
  if (auto known = check_single_smooth_design_name(name); !known) {
    return known;
  }
  // Every builder reads column 0 unconditionally: refuse a missing or non-finite column first.
  if (auto columns = check_has_columns(x); !columns) {
    return columns;
  }
  // Only column 0 is checked for finite values, because every single-smooth builder reads only
  // that column; NaN in later columns passes.
  constexpr std::array<std::size_t, 1> first_column = {0};
  return check_covariates_finite(x, first_column);
}

Expected<Design> build_single_smooth_design(std::string_view name, const MatrixRef& x,
                                            std::size_t k, const IterationHook* stop) {
  if (auto checked = check_single_smooth_input(name, x); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (name == "cr_stable") {
    return build_cr_stable_design(x, k, stop);
  }
  if (name == "re") {
    return build_re_design(x);
  }
  // "cr" is the fall-through case: the name check at the top has already refused every name but
  // these three.
  return build_cr_design(x, k, stop);
}

}  // namespace krelm
