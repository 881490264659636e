// Lookups in the family table (see the header).
#include "family.hpp"

#include "../internal_fault.hpp"

namespace krelm {

namespace {

// The table is filled at compile time, with each row at the index of its enum value. The header's
// static_assert checks that every value below family_count has a row.
constexpr std::array<FamilyTraits, family_count> family_table = [] {
  std::array<FamilyTraits, family_count> rows{};
  for (const FamilyKind kind : all_families) {
    rows[static_cast<std::size_t>(kind)] = *family_row(kind);
  }
  return rows;
}();

}  // namespace

const FamilyTraits& traits_of(FamilyKind kind) {
  return family_table[static_cast<std::size_t>(kind)];
}

std::optional<FamilyKind> family_named(std::string_view name) {
  // Rows and names are scanned in table order, and the first exact match wins.
  for (const FamilyTraits& row : family_table) {
    for (const std::string_view accepted : row.accepted_names) {
      if (accepted == name) {
        return row.kind;
      }
    }
  }
  return std::nullopt;
}

LinkKind link_kind_of(FamilyKind kind) { return traits_of(kind).link; }

std::string_view link_kind_name(LinkKind kind) {
  // There is no default, so a new LinkKind makes the compiler flag this switch. A value outside
  // the enumerators falls through to the fault below.
  switch (kind) {
    case LinkKind::Identity:
      return "Identity";
    case LinkKind::Log:
      return "Log";
    case LinkKind::Logit:
      return "Logit";
  }
  internal_fault("LinkKind out of range");
}

std::string_view display_name(FamilyKind kind) { return traits_of(kind).display_name; }

}  // namespace krelm
