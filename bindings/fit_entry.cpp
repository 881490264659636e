// `fit`: the single-smooth entry point. Converts the arguments into one fit request and
// makes one call into the core, which chooses the family by name.
#include "fit_entry.hpp"

#include "fast_fit.hpp"
#include "fit_arguments.hpp"
#include "progress.hpp"

namespace krelm::bindings {

namespace {

constexpr const char* fit_docstring =
    R"(fit(family_name, x, y, weights=None, k=10, design="cr", theta=None, nu=None, sigma2=None, tweedie_p=None, tweedie_phi=None, r=None, tau=None, elf_sigma=None, elf_lambda=None, method="default", offset=None, progress=None)
--

Fit a krelm GAM with one smooth of the first column of x. This is the only
string-keyed entry into the typed core: `family_name` becomes a typed family here.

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

`design` accepts "cr" (default), "re" or "cr_stable". `method="fast"` fits the seven
exponential families in a few passes over the data instead of the nested search.
`offset` is an optional float64 array of length n added to the linear predictor
(eta = X beta + offset), e.g. log(exposure) for counts; it must be finite.
`progress` is the id of an open krelm._progress session that receives one record per outer
iteration (krelm.gam's `verbose`), or None for none.
For "elf"/"quantile", `weights` multiply each observation's smoothed check loss and count
relative to their mean (only their ratios matter: w and c*w give the same fit, and integer
weights that average one act as repeated rows).
Returns a FittedGam.)";

py::object fit_entry(const py::object& family_name, const py::object& x, const py::object& y,
                     const py::object& weights, const py::object& k, const py::object& design,
                     const py::object& theta, const py::object& nu, const py::object& sigma2,
                     const py::object& tweedie_p, const py::object& tweedie_phi,
                     const py::object& r, const py::object& tau, const py::object& elf_sigma,
                     const py::object& elf_lambda, const py::object& method,
                     const py::object& offset, const py::object& progress) {
  FitCall call =
      convert_fit_arguments(family_name, x, y, weights, k, design, theta, nu, sigma2, tweedie_p,
                            tweedie_phi, r, tau, elf_sigma, elf_lambda, offset);
  call.request.method = to_fit_method(method);
  call.progress = to_progress_session(progress);
  return run_fit_request(std::move(call), "krelm.fit");
}

}  // namespace

void bind_fit(py::module_& module) {
  module.def("fit", &fit_entry, fit_docstring, py::arg("family_name"), py::arg("x"), py::arg("y"),
             py::arg("weights") = py::none(), py::arg("k") = py::int_(10),
             py::arg("design") = py::str("cr"), py::arg("theta") = py::none(),
             py::arg("nu") = py::none(), py::arg("sigma2") = py::none(),
             py::arg("tweedie_p") = py::none(), py::arg("tweedie_phi") = py::none(),
             py::arg("r") = py::none(), py::arg("tau") = py::none(),
             py::arg("elf_sigma") = py::none(), py::arg("elf_lambda") = py::none(),
             py::arg("method") = py::str("default"), py::arg("offset") = py::none(),
             py::arg("progress") = py::none());
}

}  // namespace krelm::bindings
