// The arguments of `fit` and `fit_additive`, converted into the core's typed fit request
// in signature order; the first failing conversion is the one reported.
#pragma once

#include <optional>
#include <string_view>

#include "fit/fit_request.hpp"
#include "pybind.hpp"

namespace krelm::bindings {

/// The family options among an entry's bound arguments, converted in keyword order (the first
/// failing one is reported); an option absent or None takes the family's default.
FamilyParameters convert_family_options(const py::dict& arguments);

/// A fit request and the array its x view reads: the caller's own, or the copy of one whose
/// strides Eigen cannot describe. It must outlive the request.
struct FitCall {
  FitRequest request;
  py::array x_holder;
  std::optional<long long> progress = std::nullopt;  ///< the krelm._progress session, if any
};

/// What an entry's arguments describe beside the data: one smooth of column 0 (`fit`'s k and
/// design) or a list of terms (`fit_additive`'s terms).
enum class EntryModel { SingleSmooth, Terms };

/// The bound arguments of a fit entry (every parameter by name, see EntrySignature) as one
/// request: the data (family name, x, y, weights, offset), the model, the family options and
/// the controls (method, ridge where the entry has it), then the progress session. Converted
/// in signature order, so the first failing argument is the one reported. x stays a borrowed
/// view (see FitCall); y, the weights and the offset are copied, since the fit owns them.
FitCall convert_request(const py::dict& arguments, EntryModel model);

/// Runs the request with the interpreter lock released, converting its error once. The array
/// the request borrows stays alive while the fit runs, even one abandoned on Ctrl-C. A fit
/// predicted to run for minutes is announced first with a LongFitWarning; `entry` ("krelm.fit")
/// begins the warnings' texts.
py::object run_fit_request(FitCall&& call, std::string_view entry);

}  // namespace krelm::bindings
