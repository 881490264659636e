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

/// Calls `visit(name, field)` for each option of FamilyParameters in keyword order, the field
/// an std::optional<double> or, for r, an std::optional<std::uint64_t> (const when
/// `parameters` is). The one list of the option keywords: the entries' signatures, their
/// conversion and every message that names given options read it.
template <class Parameters, class Visit>
void for_each_option(Parameters& parameters, Visit&& visit) {
  visit("theta", parameters.theta);
  visit("nu", parameters.nu);
  visit("sigma2", parameters.sigma2);
  visit("tweedie_p", parameters.tweedie_p);
  visit("tweedie_phi", parameters.tweedie_phi);
  visit("r", parameters.r);
  visit("tau", parameters.tau);
  visit("elf_sigma", parameters.elf_sigma);
  visit("elf_lambda", parameters.elf_lambda);
}

/// The options set in `parameters` with their values, in keyword order.
[[nodiscard]] std::vector<FamilyOption> given_options(const FamilyParameters& parameters);

/// The names of the options set in `parameters`, in keyword order.
[[nodiscard]] std::vector<std::string> given_option_names(const FamilyParameters& parameters);

/// Refuses the names in `given` that the family does not read, in sorted order and under
/// the family name as the caller wrote it: "family 'poisson' takes no options; got theta",
/// "family 'negbin' takes the options theta; got nu".
[[nodiscard]] Expected<void> check_family_options(FamilyKind kind, std::string_view family_name,
                                                  std::span<const std::string> given);

}  // namespace krelm
