// fit_additive: converts the arguments, the terms parsed into typed term specs, into one
// fit request; every family of `fit` is accepted, with its own keyword arguments.
#include "fit_additive_entry.hpp"

#include <string>
#include <variant>
#include <vector>

#include "conversion.hpp"
#include "errors.hpp"
#include "fast_fit.hpp"
#include "fit_arguments.hpp"
#include "progress.hpp"

namespace krelm::bindings {

namespace {

constexpr const char* fit_additive_docstring =
    R"(fit_additive(family_name, x, y, terms, weights=None, theta=None, nu=None, sigma2=None, tweedie_p=None, tweedie_phi=None, r=None, tau=None, elf_sigma=None, elf_lambda=None, method="default", offset=None, ridge=None, progress=None, term_labels=None)
--

Fit a multi-smooth additive krelm GAM, y ~ s(x_{c_0}) + s(x_{c_1}) + ...

`terms` is a Python list of (col, basis_name, k) tuples, one tuple per smoothing term.
basis_name is one of "cr", "cr_stable" or "re"; the k element is given for "cr" and
"cr_stable" and ignored for "re". A tensor-product term is written
((col_a, col_b), "te", (k_a, k_b)). Strings exist only at this boundary: the typed
TermSpec goes into the core.

Further terms: (cols, "linear") enters one column or a tuple of columns unpenalised, one
coefficient each; (col, "factor") enters treatment dummies of the column's distinct values
(the first level the reference), and an unseen level at prediction is a ValueError;
(col, "cc", k) is a cyclic cubic regression spline whose curve joins up at the ends of its
period, given as (col, "cc", k, {"period": (lo, hi)}) or the data range by default;
{"by": c} as the fourth element of a "cr", "cr_stable" or "cc" term makes the
varying-coefficient smooth f(x)*x_c; ((col_a, col_b), "ti", (k_a, k_b)) is the tensor
interaction without either main effect, for s(a) + s(b) + ti(a, b). Terms that overlap
(for example "te" of (a, b) next to a smooth of a) are refused with a ValueError naming them.
A model of unpenalised terms only is the unpenalised GLM.

`family_name` accepts the same names as fit(...), and the family's own parameters the
same keyword arguments with the same checks: theta (negbin), nu and sigma2 (tdist),
tweedie_p and tweedie_phi (tweedie), r (ocat, required), tau, elf_sigma and elf_lambda
(elf/quantile). The shape parameters are estimated jointly with one smoothing parameter
per penalty; the given values are starting points, except r, tau and a positive
elf_sigma or elf_lambda, which are kept. Quantile weights count relative to their mean,
as in fit(...).
`method="fast"` fits the exponential families in a few passes over the data instead of
the nested search.

`offset` is an optional finite float64 array of length n added to the linear predictor
(eta = X beta + offset).

`ridge` is an optional weight eps >= 1e-8 of a fixed ridge eps * sum(beta_c^2) over every
coefficient but the intercept, one block per term, held at that weight beside the searched
smoothing parameters: it keeps a binomial fit finite when a term separates the classes, and
overlapping terms are then fitted rather than refused. Exponential families with
method="default" only. Without it, a binomial fit whose classes are separable is refused
with a ValueError that says so.

`progress` is the id of an open krelm._progress session that receives one record per outer
iteration (krelm.gam's `verbose`), or None for none.

`term_labels` is an optional list of str, one per term, naming the terms in the fit's record
of terms (FittedGam.terms) as the caller wrote them; without it each is named by its kind
and columns, such as cr(x0).)";

// The labels of the record of terms: a list of str, one per term.
std::vector<std::string> to_term_labels(const py::object& labels, std::size_t term_count) {
  std::vector<std::string> texts;
  if (labels.is_none()) {
    return texts;
  }
  if (!PyList_Check(labels.ptr())) {
    raise_argument_type_error(
        "term_labels", std::string("expected list of str; got ") + Py_TYPE(labels.ptr())->tp_name);
  }
  const auto list = py::reinterpret_borrow<py::list>(labels);
  if (list.size() != term_count) {
    raise_value_error("fit_additive: term_labels must name each of the " +
                      std::to_string(term_count) + " terms once; got " +
                      std::to_string(list.size()) + " labels");
  }
  for (const py::handle item : list) {
    if (!PyUnicode_Check(item.ptr())) {
      raise_argument_type_error(
          "term_labels",
          std::string("expected list of str; got an item of type ") + Py_TYPE(item.ptr())->tp_name);
    }
    texts.push_back(item.cast<std::string>());
  }
  return texts;
}

py::object fit_additive_entry(const py::object& family_name, const py::object& x,
                              const py::object& y, const py::object& terms,
                              const py::object& weights, const py::object& theta,
                              const py::object& nu, const py::object& sigma2,
                              const py::object& tweedie_p, const py::object& tweedie_phi,
                              const py::object& r, const py::object& tau,
                              const py::object& elf_sigma, const py::object& elf_lambda,
                              const py::object& method, const py::object& offset,
                              const py::object& ridge, const py::object& progress,
                              const py::object& term_labels) {
  FitCall call = convert_fit_additive_arguments(
      family_name, x, y, terms, weights,
      {theta, nu, sigma2, tweedie_p, tweedie_phi, r, tau, elf_sigma, elf_lambda}, offset);
  call.request.method = to_fit_method(method);
  call.request.controls.ridge = to_optional_float(ridge, "ridge");
  call.progress = to_progress_session(progress);
  auto& additive = std::get<AdditiveSpec>(call.request.smooth);
  additive.labels = to_term_labels(term_labels, additive.terms.size());
  return run_fit_request(std::move(call), "krelm.fit_additive");
}

}  // namespace

void bind_fit_additive(py::module_& module) {
  module.def("fit_additive", &fit_additive_entry, fit_additive_docstring, py::arg("family_name"),
             py::arg("x"), py::arg("y"), py::arg("terms"), py::arg("weights") = py::none(),
             py::arg("theta") = py::none(), py::arg("nu") = py::none(),
             py::arg("sigma2") = py::none(), py::arg("tweedie_p") = py::none(),
             py::arg("tweedie_phi") = py::none(), py::arg("r") = py::none(),
             py::arg("tau") = py::none(), py::arg("elf_sigma") = py::none(),
             py::arg("elf_lambda") = py::none(), py::arg("method") = py::str("default"),
             py::arg("offset") = py::none(), py::arg("ridge") = py::none(),
             py::arg("progress") = py::none(), py::arg("term_labels") = py::none());
}

}  // namespace krelm::bindings
