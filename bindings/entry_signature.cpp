// Binding a call's arguments to an entry's parameters by name (see the header).
#include "entry_signature.hpp"

#include <cstddef>
#include <string_view>
#include <utility>

#include "errors.hpp"
#include "fit/family_options.hpp"

namespace krelm::bindings {

namespace {

// A default as the signature line shows it: strings in double quotes, as the docstrings
// have always written them.
std::string default_text(const py::object& value) {
  // Strings are shown in double quotes rather than repr's single quotes, so a default of
  // py::str("cr") prints as design="cr"; any other value shows its repr, e.g. None or 10.
  if (py::isinstance<py::str>(value)) {
    return "\"" + py::cast<std::string>(value) + "\"";
  }
  return py::cast<std::string>(py::repr(value));
}

}  // namespace

EntrySignature::EntrySignature(std::string entry, std::vector<EntryParameter> parameters)
    : entry_(std::move(entry)), parameters_(std::move(parameters)) {}

// Builds "entry(a, b=default, ...)" in parameter order; a parameter whose default is an empty
// handle is required and gets no "=" part.
std::string EntrySignature::text() const {
  std::string text = entry_ + "(";
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    const EntryParameter& parameter = parameters_[i];
    text += (i == 0 ? "" : ", ") + parameter.name;
    if (parameter.default_value) {
      text += "=" + default_text(parameter.default_value);
    }
  }
  return text + ")";
}

py::dict EntrySignature::bind(const py::args& args, const py::kwargs& kwargs) const {
  // Checked before any binding, so a call with too many positional arguments fails on that count
  // alone, whatever its keywords are.
  if (args.size() > parameters_.size()) {
    raise_type_error(entry_ + "() takes at most " + std::to_string(parameters_.size()) +
                     " positional arguments but " + std::to_string(args.size()) + " were given");
  }
  py::dict bound;
  // Positional arguments fill the first parameters in order: for fit_additive, args[3] is bound to
  // "terms".
  for (std::size_t i = 0; i < args.size(); ++i) {
    bound[py::str(parameters_[i].name)] = args[i];
  }
  for (const auto& [key, value] : kwargs) {
    const auto name = py::cast<std::string>(key);
    std::size_t position = 0;
    // A linear search by name; the loop leaves position equal to the size exactly when no
    // parameter has that name.
    while (position < parameters_.size() && parameters_[position].name != name) {
      ++position;
    }
    if (position == parameters_.size()) {
      raise_type_error(entry_ + "() got an unexpected keyword argument '" + name + "'");
    }
    // A parameter at an index below the positional count already has a value from args, so naming
    // it again is the duplicate case.
    if (position < args.size()) {
      raise_type_error(entry_ + "() got multiple values for argument '" + name + "'");
    }
    bound[key] = value;
  }
  // Runs after every argument is bound, so an unknown or repeated keyword is reported before a
  // missing required argument.
  for (const EntryParameter& parameter : parameters_) {
    if (bound.contains(parameter.name)) {
      continue;
    }
    if (!parameter.default_value) {
      raise_type_error(entry_ + "() missing required argument: '" + parameter.name + "'");
    }
    bound[py::str(parameter.name)] = parameter.default_value;
  }
  return bound;
}

// The default-constructed parameters are used only to walk the option names in for_each_option's
// order; their values are ignored and every default becomes None.
std::vector<EntryParameter> family_option_parameters() {
  std::vector<EntryParameter> parameters;
  FamilyParameters none;
  for_each_option(none, [&parameters](std::string_view name, const auto& /*value*/) {
    parameters.push_back({std::string(name), py::none()});
  });
  return parameters;
}

}  // namespace krelm::bindings
