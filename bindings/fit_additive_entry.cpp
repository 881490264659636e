// fit_additive: converts the arguments, the terms parsed into typed term specs, into one
// fit request; the core accepts only the exponential families for it.
#include "fit_additive_entry.hpp"

#include "fast_fit.hpp"
#include "fit_arguments.hpp"

namespace krelm::bindings {

namespace {

constexpr const char* fit_additive_docstring =
    R"(fit_additive(family_name, x, y, terms, weights=None, method="default", offset=None)
--

Fit a multi-smooth additive krelm GAM, y ~ s(x_{c_0}) + s(x_{c_1}) + ...

`terms` is a Python list of (col, basis_name, k) tuples, one tuple per smoothing term.
basis_name is one of "cr", "cr_stable" or "re"; the k element is given for "cr" and
"cr_stable" and ignored for "re". A tensor-product term is written
((col_a, col_b), "te", (k_a, k_b)). Strings exist only at this boundary: the typed
TermSpec goes into the core.

`family_name` accepts the same names as fit(...) minus the families that require a
single smooth (the shape-aware ones: tdist, scat, negbin, tweedie, ocat, elf,
quantile), which fail with a message directing the user back to krelm.fit(...).
`method="fast"` fits in a few passes over the data instead of the nested search.

`offset` is an optional finite float64 array of length n added to the linear predictor
(eta = X beta + offset).)";

py::object fit_additive_entry(const py::object& family_name, const py::object& x,
                              const py::object& y, const py::object& terms,
                              const py::object& weights, const py::object& method,
                              const py::object& offset) {
  FitRequest request =
      convert_fit_additive_arguments(family_name, x, y, terms, weights, offset);
  request.method = to_fit_method(method);
  return run_fit_request(std::move(request));
}

}  // namespace

void bind_fit_additive(py::module_& module) {
  module.def("fit_additive", &fit_additive_entry, fit_additive_docstring, py::arg("family_name"),
             py::arg("x"), py::arg("y"), py::arg("terms"), py::arg("weights") = py::none(),
             py::arg("method") = py::str("default"), py::arg("offset") = py::none());
}

}  // namespace krelm::bindings
