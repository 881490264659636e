// Options checked against the family row (see the header).
#include "family_options.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

namespace krelm {

std::vector<FamilyOption> given_options(const FamilyParameters& parameters) {
  std::vector<FamilyOption> options;
  for_each_option(parameters, [&options](std::string_view name, const auto& value) {
    // Unset options are skipped, so the list holds only what the caller gave, in for_each_option's
    // order.
    if (value) {
      // r is a whole number of categories; the others are real
      const bool whole = std::is_integral_v<std::remove_cvref_t<decltype(*value)>>;
      // Integer values are converted to double, and `whole` records the source type so the value
      // can be shown as an integer.
      options.push_back({std::string(name), static_cast<double>(*value), whole});
    }
  });
  return options;
}

std::vector<std::string> given_option_names(const FamilyParameters& parameters) {
  std::vector<std::string> names;
  for (FamilyOption& option : given_options(parameters)) {
    // The names are moved out of the temporary list that given_options returned.
    names.push_back(std::move(option.name));
  }
  return names;
}

Expected<void> check_family_options(FamilyKind kind, std::string_view family_name,
                                    std::span<const std::string> given) {
  const std::span<const std::string_view> reads = traits_of(kind).options;
  std::vector<std::string> unknown;
  for (const std::string& name : given) {
    // A linear search of the family's option list; an unread name given twice appears twice in the
    // message.
    if (std::ranges::find(reads, std::string_view(name)) == reads.end()) {
      unknown.push_back(name);
    }
  }
  if (unknown.empty()) {
    return {};
  }
  // Sorting makes the message the same whatever order the options came in.
  std::ranges::sort(unknown);
  const auto joined = [](const auto& names) {
    std::string text;
    for (const auto& name : names) {
      text += (text.empty() ? "" : ", ") + std::string(name);
    }
    return text;
  };
  // Example: for a family that reads only theta, given tau and nu, this builds "takes the options
  // theta; got nu, tau".
  const std::string takes = reads.empty() ? "no options" : "the options " + joined(reads);
  return std::unexpected(invalid_parameter("family '" + std::string(family_name) + "' takes " +
                                           takes + "; got " + joined(unknown)));
}

}  // namespace krelm
