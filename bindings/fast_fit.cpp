// `method="fast"` for in-memory fits, and FittedGam.method.
#include "fast_fit.hpp"

#include <string>

#include "conversion.hpp"
#include "errors.hpp"
#include "fit/fast/fast_driver.hpp"
#include "gil.hpp"

namespace krelm::bindings {

FitMethod to_fit_method(const py::object& method) {
  // to_text raises TypeError for a non-string before any comparison, and the match is exact and
  // case-sensitive, so "Fast" is refused.
  const std::string name = to_text(method, "method");
  if (name == "default") {
    return FitMethod::Default;
  }
  if (name == "fast") {
    return FitMethod::Fast;
  }
  raise_value_error("method must be 'default' or 'fast'; got " + name);
}

void bind_fast_fit(py::module_& module, FittedGamClass& cls) {
  // Only FitMethod::Fast reads as "fast"; every other value reads as "default".
  cls.def_property_readonly(
      "method", [](const FittedGam& f) { return f.method == FitMethod::Fast ? "fast" : "default"; },
      "The fitting method that produced this fit: \"default\" (the nested smoothing-parameter "
      "search) or \"fast\" (a few passes over the data; n_iters then counts the passes).");
  bind_chunked_pieces(module);
}

}  // namespace krelm::bindings
