// The arguments of `fit` and `fit_additive`, converted into the core's typed fit request
// in signature order; the first failing conversion is the one reported.
#pragma once

#include <optional>
#include <string_view>

#include "fit/fit_request.hpp"
#include "pybind.hpp"

namespace krelm::bindings {

/// The family's own keyword arguments, as the caller passed them (None when not given).
struct FamilyKeywords {
  py::object theta, nu, sigma2, tweedie_p, tweedie_phi, r, tau, elf_sigma, elf_lambda;
};

/// The family keywords converted in signature order; the first failing one is reported.
FamilyParameters convert_family_parameters(const FamilyKeywords& keywords);

/// A fit request and the array its x view reads: the caller's own, or the copy of one whose
/// strides Eigen cannot describe. It must outlive the request.
struct FitCall {
  FitRequest request;
  py::array x_holder;
  std::optional<long long> progress = std::nullopt;  ///< the krelm._progress session, if any
};

/// `fit`'s sixteen arguments. x stays a borrowed view (see FitCall); y, the weights and the
/// offset are copied, since the fit owns them.
FitCall convert_fit_arguments(const py::object& family_name, const py::object& x,
                                 const py::object& y, const py::object& weights,
                                 const py::object& k, const py::object& design,
                                 const py::object& theta, const py::object& nu,
                                 const py::object& sigma2, const py::object& tweedie_p,
                                 const py::object& tweedie_phi, const py::object& r,
                                 const py::object& tau, const py::object& elf_sigma,
                                 const py::object& elf_lambda, const py::object& offset);

/// `fit_additive`'s arguments, the terms parsed item by item after the weights, then the
/// family keywords, then the offset.
FitCall convert_fit_additive_arguments(const py::object& family_name, const py::object& x,
                                          const py::object& y, const py::object& terms,
                                          const py::object& weights,
                                          const FamilyKeywords& keywords,
                                          const py::object& offset);

/// Runs the request with the interpreter lock released, converting its error once. The array
/// the request borrows stays alive while the fit runs, even one abandoned on Ctrl-C. A fit
/// predicted to run for minutes is announced first with a LongFitWarning; `entry` ("krelm.fit")
/// begins the warnings' texts.
py::object run_fit_request(FitCall&& call, std::string_view entry);

}  // namespace krelm::bindings
