// The core's family rows handed to Python, so that `krelm.families` is generated from them
// rather than kept as a second table.
#include "family_table.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "family/family.hpp"
#include "fit/family_options.hpp"
#include "score/shape_families.hpp"

namespace krelm::bindings {

namespace {

/// The link as Python names it: the stored name in lower case ("identity", "log", "logit").
std::string link_name(LinkKind link) {
  // Lower-cases byte by byte; the unsigned char parameter keeps std::tolower defined for bytes
  // above 127.
  std::string name(link_kind_name(link));
  std::ranges::transform(name, name.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

// Returns "" only for a value that matches no case, since every enumerator listed returns before
// the switch ends.
constexpr std::string_view driver_name(FitDriver driver) {
  switch (driver) {
    case FitDriver::Glm:
      return "glm";
    case FitDriver::ShapeAware:
      return "shape";
    case FitDriver::Ocat:
      return "ocat";
    case FitDriver::Quantile:
      return "quantile";
  }
  return "";
}

// A tuple of str in the row's order; each str is built from data and size because a string_view
// need not end in a null byte.
py::tuple names_of(std::span<const std::string_view> names) {
  py::tuple out(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    out[i] = py::str(names[i].data(), names[i].size());
  }
  return out;
}

// One dict per family, in the order of all_families. Each dict holds the same seven keys, with
// link and driver given as lower-case text.
py::list family_table() {
  py::list rows;
  for (const FamilyKind kind : all_families) {
    const FamilyTraits& row = traits_of(kind);
    py::dict entry;
    entry["names"] = names_of(row.accepted_names);
    entry["display_name"] = std::string(row.display_name);
    entry["link"] = link_name(row.link);
    entry["driver"] = std::string(driver_name(row.driver));
    entry["scale_estimated"] = row.scale_estimated;
    entry["options"] = names_of(row.options);
    entry["shape_names"] = names_of(row.shape_names);
    rows.append(entry);
  }
  return rows;
}

// Turns an unrecognised name into ValueError "unknown family {name}", so the checks below start
// from a known FamilyKind.
FamilyKind family_or_raise(const std::string& family_name) {
  const auto kind = family_named(family_name);
  if (!kind) {
    raise_value_error("unknown family " + family_name);
  }
  return *kind;
}

// An unknown family raises ValueError here first; otherwise the core's check result goes through
// value_or_raise, which raises when the check returns an error.
void check_options_entry(const std::string& family_name, const std::vector<std::string>& given) {
  value_or_raise(check_family_options(family_or_raise(family_name), family_name, given));
}

std::vector<double> natural_shape_entry(const std::string& family_name,
                                        const std::vector<double>& shapes) {
  const FamilyKind kind = family_or_raise(family_name);
  // The count must match exactly. A family with 2 shape components given 1 value raises "family …
  // has 2 shape parameters; got 1".
  if (shapes.size() != shape_component_count(kind)) {
    raise_value_error("family " + family_name + " has " +
                      std::to_string(shape_component_count(kind)) + " shape parameters; got " +
                      std::to_string(shapes.size()));
  }
  // A family without shape parameters gets an empty list back, and natural_shape_values is never
  // called.
  if (shapes.empty()) {
    return {};
  }
  // The Map reads the vector's storage in place, without a copy; it is valid only during this
  // call, while `shapes` lives.
  return natural_shape_values(
      kind, Eigen::Map<const Vector>(shapes.data(), static_cast<Eigen::Index>(shapes.size())));
}

}  // namespace

// Each docstring opens with "name(...)\n--\n\n", which CPython takes as the text signature that
// inspect.signature reads; the text after it is the help.
void bind_family_table(py::module_& module) {
  module.def("_family_table", &family_table,
             "_family_table()\n--\n\nOne dict per family: names (the first canonical), "
             "display_name, link, driver, scale_estimated, options, shape_names.");
  module.def("_check_family_options", &check_options_entry, py::arg("family_name"),
             py::arg("given"),
             "_check_family_options(family_name, given)\n--\n\nRaises ValueError naming the "
             "options in `given` that the family does not read.");
  module.def("_natural_shape_values", &natural_shape_entry, py::arg("family_name"),
             py::arg("shapes"),
             "_natural_shape_values(family_name, shapes)\n--\n\nThe fitted shape parameters "
             "on their natural scale, in the order of the row's shape_names.");
}

}  // namespace krelm::bindings
