// fit_additive: converts the arguments, the terms parsed into typed term specs, into one
// fit request; every family of `fit` is accepted, with its own keyword arguments.
#include "fit_additive_entry.hpp"

#include "fit_arguments.hpp"

namespace krelm::bindings {

namespace {

constexpr const char* fit_additive_docstring =
    R"(fit_additive(family_name, x, y, terms, weights=None, theta=None, nu=None, sigma2=None, tweedie_p=None, tweedie_phi=None, r=None, tau=None, elf_sigma=None, elf_lambda=None)
--

Fit a multi-smooth additive krelm GAM, y ~ s(x_{c_0}) + s(x_{c_1}) + ...

`terms` is a Python list of (col, basis_name, k) tuples, one tuple per smoothing term.
basis_name is one of "cr", "cr_stable" or "re"; the k element is given for "cr" and
"cr_stable" and ignored for "re". A tensor-product term is written
((col_a, col_b), "te", (k_a, k_b)). Strings exist only at this boundary: the typed
TermSpec goes into the core.

`family_name` accepts the same names as fit(...), and the family's own parameters the
same keyword arguments with the same checks: theta (negbin), nu and sigma2 (tdist),
tweedie_p and tweedie_phi (tweedie), r (ocat, required), tau, elf_sigma and elf_lambda
(elf/quantile). The shape parameters are estimated jointly with one smoothing parameter
per penalty; the given values are starting points, except r, tau and a positive
elf_sigma or elf_lambda, which are kept.)";

py::object fit_additive_entry(const py::object& family_name, const py::object& x,
                              const py::object& y, const py::object& terms,
                              const py::object& weights, const py::object& theta,
                              const py::object& nu, const py::object& sigma2,
                              const py::object& tweedie_p, const py::object& tweedie_phi,
                              const py::object& r, const py::object& tau,
                              const py::object& elf_sigma, const py::object& elf_lambda) {
  return run_fit_request(
      convert_fit_additive_arguments(family_name, x, y, terms, weights,
                                     {theta, nu, sigma2, tweedie_p, tweedie_phi, r, tau,
                                      elf_sigma, elf_lambda}));
}

}  // namespace

void bind_fit_additive(py::module_& module) {
  module.def("fit_additive", &fit_additive_entry, fit_additive_docstring, py::arg("family_name"),
             py::arg("x"), py::arg("y"), py::arg("terms"), py::arg("weights") = py::none(),
             py::arg("theta") = py::none(), py::arg("nu") = py::none(),
             py::arg("sigma2") = py::none(), py::arg("tweedie_p") = py::none(),
             py::arg("tweedie_phi") = py::none(), py::arg("r") = py::none(),
             py::arg("tau") = py::none(), py::arg("elf_sigma") = py::none(),
             py::arg("elf_lambda") = py::none());
}

}  // namespace krelm::bindings
