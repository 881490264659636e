// `method="fast"` for in-memory fits, and FittedGam.method.
#include "fast_fit.hpp"

#include <string>

#include "conversion.hpp"
#include "errors.hpp"
#include "fit/fast/fast_driver.hpp"
#include "gil.hpp"
#include "single_smooth_design.hpp"

namespace krelm::bindings {

FitMethod to_fit_method(const py::object& method) {
  const std::string name = to_text(method, "method");
  if (name == "default") {
    return FitMethod::Default;
  }
  if (name == "fast") {
    return FitMethod::Fast;
  }
  raise_value_error("method must be 'default' or 'fast'; got " + name);
}

void require_fast_family(FamilyKind family, const std::string& family_name, const char* entry) {
  switch (family) {
    case FamilyKind::Gaussian:
    case FamilyKind::Bernoulli:
    case FamilyKind::Poisson:
    case FamilyKind::QuasiPoisson:
    case FamilyKind::QuasiBinomial:
    case FamilyKind::Gamma:
    case FamilyKind::InverseGaussian:
      return;
    default:
      raise_value_error(std::string(entry) +
                        ": method='fast' supports gaussian, bernoulli/binomial, poisson, "
                        "quasipoisson, quasibinomial, gamma and inverse_gaussian; got family " +
                        family_name);
  }
}

py::object fit_design_fast(FamilyKind family, Design design, std::size_t x_rows,
                           const VectorView& y, std::optional<Vector> weights) {
  Vector y_copy(y);  // the fit reads its own copy once the lock is released
  auto fitted = without_gil([&] {
    return fit_fast_in_memory(family, std::move(design), x_rows, std::move(y_copy),
                              std::move(weights), interrupt_check());
  });
  return py::cast(value_or_raise(std::move(fitted)));
}

py::object fit_glm_family_fast(FamilyKind family, FitArguments&& args) {
  require_known_design(args.design);
  Design design = build_single_smooth_design(args.design, args.x, args.k);
  return fit_design_fast(family, std::move(design), static_cast<std::size_t>(args.x.rows()), args.y,
                         std::move(args.weights));
}

void bind_fast_fit(py::module_& module, FittedGamClass& cls) {
  cls.def_property_readonly(
      "method", [](const FittedGam& f) { return f.method == FitMethod::Fast ? "fast" : "default"; },
      "The fitting method that produced this fit: \"default\" (the nested smoothing-parameter "
      "search) or \"fast\" (a few passes over the data; n_iters then counts the passes).");
  bind_chunked_pieces(module);
}

}  // namespace krelm::bindings
