// Module initialisation: registers FittedGam, fit and fit_additive, in that order.
#include "abandonable_work.hpp"
#include "benchmark_hooks.hpp"
#include "errors.hpp"
#include "family_table.hpp"
#include "fast_fit.hpp"
#include "fit_additive_entry.hpp"
#include "fit_entry.hpp"
#include "fitted_gam_class.hpp"
#include "products.hpp"
#include "pybind.hpp"
#include "response_statistics.hpp"

PYBIND11_MODULE(_krelm_native, module) {
  namespace kb = krelm::bindings;
  // Docstrings carry their own signature line for inspect.signature.
  py::options options;
  options.disable_function_signatures();
  module.doc() = "";
  krelm::use_calling_thread_for_blas();
  kb::bind_errors(module);
  auto cls = kb::bind_fitted_gam(module);
  kb::bind_predictions(cls);
  kb::bind_persistence(cls);
  kb::bind_fit(module);
  kb::bind_fit_additive(module);
  kb::bind_fast_fit(module, cls);
  kb::bind_family_table(module);
  kb::bind_response_statistics(module);
  py::list all_names;
  for (const char* name : {"FittedGam", "fit", "fit_additive"}) {
    all_names.append(name);
  }
  module.attr("__all__") = all_names;
  kb::bind_benchmark_hooks(module);
  // A fit abandoned on Ctrl-C may still be ending on its helper thread; the interpreter must
  // not tear down the objects it holds under it.
  module.def("_wait_for_abandoned_fits", &kb::wait_for_abandoned_work,
             "_wait_for_abandoned_fits()\n--\n\nWaits until every fit abandoned on Ctrl-C has "
             "ended.");
  py::module_::import("atexit").attr("register")(module.attr("_wait_for_abandoned_fits"));
}
