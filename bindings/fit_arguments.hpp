// The arguments of `fit` and `fit_additive`, converted into the core's typed fit request
// in signature order; the first failing conversion is the one reported.
#pragma once

#include "fit/fit_request.hpp"
#include "pybind.hpp"

namespace krelm::bindings {

/// The family's own keyword arguments, as the caller passed them (None when not given).
struct FamilyKeywords {
  py::object theta, nu, sigma2, tweedie_p, tweedie_phi, r, tau, elf_sigma, elf_lambda;
};

/// The family keywords converted in signature order; the first failing one is reported.
FamilyParameters convert_family_parameters(const FamilyKeywords& keywords);

/// `fit`'s sixteen arguments. x stays a borrowed view of the caller's array (which must
/// outlive the request); y, the weights and the offset are copied, since the fit owns them.
FitRequest convert_fit_arguments(const py::object& family_name, const py::object& x,
                                 const py::object& y, const py::object& weights,
                                 const py::object& k, const py::object& design,
                                 const py::object& theta, const py::object& nu,
                                 const py::object& sigma2, const py::object& tweedie_p,
                                 const py::object& tweedie_phi, const py::object& r,
                                 const py::object& tau, const py::object& elf_sigma,
                                 const py::object& elf_lambda, const py::object& offset);

/// `fit_additive`'s arguments, the terms parsed item by item after the weights, then the
/// family keywords, then the offset.
FitRequest convert_fit_additive_arguments(const py::object& family_name, const py::object& x,
                                          const py::object& y, const py::object& terms,
                                          const py::object& weights,
                                          const FamilyKeywords& keywords,
                                          const py::object& offset);

/// Runs the request with the interpreter lock released, converting its error once. `x` is
/// the array the request borrows: it stays alive while the fit runs, even one abandoned on
/// Ctrl-C.
py::object run_fit_request(FitRequest&& request, py::object x);

}  // namespace krelm::bindings
