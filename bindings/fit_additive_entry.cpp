// fit_additive: converts the arguments, the terms parsed into typed term specs, into one
// fit request; every family of `fit` is accepted, with its own keyword arguments.
#include "fit_additive_entry.hpp"

#include <string>
#include <utility>
#include <vector>

#include "entry_signature.hpp"
#include "fit_arguments.hpp"

namespace krelm::bindings {

namespace {

// The help body only; the signature line and "--" marker are put in front of it when the entry is
// bound.
constexpr const char* fit_additive_docstring =
    R"(Fit a multi-smooth additive krelm GAM, y ~ s(x_{c_0}) + s(x_{c_1}) + ...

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
`method="fast"` fits every family but ocat and elf in a few passes over the data instead
of the nested search.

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

// The order here is the positional order of the call, because every parameter is
// positional-or-keyword. Reordering entries changes what a positional call means, and with it what
// the signature line shows.
EntrySignature fit_additive_signature() {
  std::vector<EntryParameter> parameters = {
      {"family_name", {}}, {"x", {}}, {"y", {}}, {"terms", {}}, {"weights", py::none()}};
  // The family options come from the family table, each defaulting to None, and sit between
  // weights and method. A new option therefore appears in this signature without an edit here.
  for (EntryParameter& option : family_option_parameters()) {
    parameters.push_back(std::move(option));
  }
  // A py::str default is what makes the signature line show method="default".
  parameters.push_back({"method", py::str("default")});
  parameters.push_back({"offset", py::none()});
  parameters.push_back({"ridge", py::none()});
  parameters.push_back({"progress", py::none()});
  parameters.push_back({"term_labels", py::none()});
  return {"fit_additive", std::move(parameters)};
}

}  // namespace

void bind_fit_additive(py::module_& module) {
  // Built once when the module is bound and moved into the callable, so every call binds against
  // the same table.
  EntrySignature signature = fit_additive_signature();
  // CPython splits this at "\n--\n\n": the part before it becomes the text signature and the rest
  // becomes the help text.
  const std::string docstring = signature.text() + "\n--\n\n" + fit_additive_docstring;
  module.def(
      "fit_additive",
      [signature = std::move(signature)](const py::args& args, const py::kwargs& kwargs) {
        // EntryModel::Terms makes convert_request check that terms is a list and parse it. The
        // entry name passed to run_fit_request prefixes its warnings and its explanation of a
        // singular system.
        return run_fit_request(convert_request(signature.bind(args, kwargs), EntryModel::Terms),
                               "krelm.fit_additive");
      },
      docstring.c_str());
}

}  // namespace krelm::bindings
