// The options a fit was given, checked against the options its family reads: an option the
// family does not read is a mistake (a θ given to a Poisson fit would otherwise be ignored
// without a word), refused with one message in every entry.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../error.hpp"
#include "../family/family.hpp"
#include "family_record.hpp"
#include "fit_request.hpp"

namespace krelm {

/// The options set in `parameters` with their values, in declaration order.
[[nodiscard]] std::vector<FamilyOption> given_options(const FamilyParameters& parameters);

/// The names of the options set in `parameters`, in declaration order.
[[nodiscard]] std::vector<std::string> given_option_names(const FamilyParameters& parameters);

/// Refuses the names in `given` that the family does not read, in sorted order and under
/// the family name as the caller wrote it: "family 'poisson' takes no options; got theta",
/// "family 'negbin' takes the options theta; got nu".
[[nodiscard]] Expected<void> check_family_options(FamilyKind kind, std::string_view family_name,
                                                  std::span<const std::string> given);

}  // namespace krelm
