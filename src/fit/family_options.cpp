// Options checked against the family row (see the header).
#include "family_options.hpp"

#include <algorithm>
#include <utility>

namespace krelm {

std::vector<std::string> given_option_names(const FamilyParameters& parameters) {
  std::vector<std::string> names;
  for_each_option(parameters, [&names](std::string_view name, const auto& value) {
    if (value) {
      names.emplace_back(name);
    }
  });
  return names;
}

Expected<void> check_family_options(FamilyKind kind, std::string_view family_name,
                                    std::span<const std::string> given) {
  const std::span<const std::string_view> reads = traits_of(kind).options;
  std::vector<std::string> unknown;
  for (const std::string& name : given) {
    if (std::ranges::find(reads, std::string_view(name)) == reads.end()) {
      unknown.push_back(name);
    }
  }
  if (unknown.empty()) {
    return {};
  }
  std::ranges::sort(unknown);
  const auto joined = [](const auto& names) {
    std::string text;
    for (const auto& name : names) {
      text += (text.empty() ? "" : ", ") + std::string(name);
    }
    return text;
  };
  const std::string takes = reads.empty() ? "no options" : "the options " + joined(reads);
  return std::unexpected(invalid_parameter("family '" + std::string(family_name) + "' takes " +
                                           takes + "; got " + joined(unknown)));
}

}  // namespace krelm
