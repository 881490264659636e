// The keyword parameters of a fit entry, bound by name: one table gives the entry's signature
// line (which inspect.signature reads), the binding of a call's arguments, and what the request
// conversion reads, so an entry is no list of positional C++ parameters.
#pragma once

#include <string>
#include <vector>

#include "pybind.hpp"

namespace krelm::bindings {

/// One parameter: its keyword and its default (an empty handle: the argument is required).
struct EntryParameter {
  std::string name;
  py::object default_value;
};

/// The parameters of an entry in signature order, every one positional-or-keyword.
class EntrySignature {
 public:
  EntrySignature(std::string entry, std::vector<EntryParameter> parameters);

  /// "fit(family_name, x, y, weights=None, k=10, design=\"cr\", ...)".
  [[nodiscard]] std::string text() const;

  /// Every parameter by name, the defaults filled in, as Python binds a call. TypeError, worded
  /// as Python's, for too many positional arguments, an unknown keyword, a keyword that repeats
  /// a positional argument, and a missing required argument.
  [[nodiscard]] py::dict bind(const py::args& args, const py::kwargs& kwargs) const;

 private:
  std::string entry_;
  std::vector<EntryParameter> parameters_;
};

/// The family options of the family table as parameters, in keyword order, each defaulting
/// to None (the family's own default).
[[nodiscard]] std::vector<EntryParameter> family_option_parameters();

}  // namespace krelm::bindings
