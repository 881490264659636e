// `fit`: the single-smooth entry point. Converts the arguments into one fit request and
// makes one call into the core, which chooses the family by name.
#include "fit_entry.hpp"

#include <string>
#include <utility>
#include <vector>

#include "entry_signature.hpp"
#include "fit_arguments.hpp"

namespace krelm::bindings {

namespace {

// The docstring's body: bind_fit puts the signature's own text and a "--" line in front of it, the
// form module.cpp relies on after turning pybind11's generated signatures off.
constexpr const char* fit_docstring =
    R"(Fit a krelm GAM with one smooth of the first column of x. `family_name` is matched
against the family table's names.

Accepted family names and the typed family each becomes:
  "gaussian"                              -> gaussian_identity()
  "binomial", "bernoulli"                 -> bernoulli_logit()
  "poisson"                               -> poisson_log()
  "quasipoisson"                          -> quasipoisson_log()
  "quasibinomial"                         -> quasibinomial_logit()
  "gamma"                                 -> gamma_log()
  "inverse_gaussian", "inverse.gaussian"  -> inverse_gaussian_log()
  "negbin", "nb"                          -> negbin_log(theta=2.0)
  "tdist", "scat"                         -> tdist_identity(nu=5, sigma2=1)
  "tweedie", "tw"                         -> tweedie_log(p=1.5, phi=1)
  "ocat"                                  -> ocat_identity(n_cats=r) (requires `r`)
  "elf", "quantile"                       -> elf_identity(tau=0.5) (auto-tuned warm start)

`design` accepts "cr" (default), "re" or "cr_stable"; the fit is that one term through the
additive fit of fit_additive(..., [(0, design, k)]), with the same numbers. `method="fast"` fits
every family but ocat and elf in a few passes over the data instead of the nested search.
`offset` is an optional float64 array of length n added to the linear predictor
(eta = X beta + offset), e.g. log(exposure) for counts; it must be finite.
`progress` is the id of an open krelm._progress session that receives one record per outer
iteration (krelm.gam's `verbose`), or None for none.
For "elf"/"quantile", `weights` multiply each observation's smoothed check loss and count
relative to their mean (only their ratios matter: w and c*w give the same fit, and integer
weights that average one act as repeated rows).
Returns a FittedGam.)";

// The parameters in the order positional arguments fill them, which is also the order
// convert_request converts them in, so the first failing argument is the one reported.
// family_name, x and y are given no default value.
EntrySignature fit_signature() {
  std::vector<EntryParameter> parameters = {{"family_name", {}}, {"x", {}},
                                            {"y", {}},           {"weights", py::none()},
                                            {"k", py::int_(10)}, {"design", py::str("cr")}};
  // The family options sit between design and method, so a positional call reaches them only after
  // k and design.
  for (EntryParameter& option : family_option_parameters()) {
    parameters.push_back(std::move(option));
  }
  parameters.push_back({"method", py::str("default")});
  parameters.push_back({"offset", py::none()});
  // progress comes last; None means no krelm._progress session receives records.
  parameters.push_back({"progress", py::none()});
  return {"fit", std::move(parameters)};
}

}  // namespace

void bind_fit(py::module_& module) {
  EntrySignature signature = fit_signature();
  // Signature line, "--" separator, blank line, then the body, so a signature reader sees the same
  // parameter list that bind() applies.
  const std::string docstring = signature.text() + "\n--\n\n" + fit_docstring;
  // The lambda owns the moved signature, so each call binds its arguments with the same list that
  // wrote the docstring's first line.
  module.def(
      "fit",
      [signature = std::move(signature)](const py::args& args, const py::kwargs& kwargs) {
        // SingleSmooth makes convert_request read k and design; "krelm.fit" begins the text of the
        // warnings run_fit_request raises.
        return run_fit_request(
            convert_request(signature.bind(args, kwargs), EntryModel::SingleSmooth), "krelm.fit");
      },
      docstring.c_str());
}

}  // namespace krelm::bindings
