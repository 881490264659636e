// Conversion of the fit arguments into a fit request (see the header).
#include "fit_arguments.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "conversion.hpp"
#include "errors.hpp"
#include "fit/finite_result.hpp"
#include "gil.hpp"
#include "abandonable_work.hpp"
#include "term_parser.hpp"

namespace krelm::bindings {

namespace {

// The arguments both entry points convert alike, in the order their signatures share: the
// family name, x and y first; the weights and the offset where each signature puts them.
struct CommonArguments {
  std::string name;
  MatrixView x;
  Vector y;
};

CommonArguments convert_common_arguments(const py::object& family_name, const py::object& x,
                                         const py::object& y) {
  std::string name = to_text(family_name, "family_name");
  const MatrixView x_view = borrow_matrix(x, "x");
  return {std::move(name), x_view, borrow_vector(y, "y")};
}

FitRequest assemble_request(CommonArguments&& common, std::optional<Vector>&& weights,
                            const FamilyParameters& parameters, SmoothSpec&& smooth,
                            const py::object& offset) {
  std::optional<Vector> offset_copy = copy_optional_vector(offset, "offset");
  return FitRequest{.family_name = std::move(common.name),
                    .parameters = parameters,
                    .x = common.x,
                    .y = std::move(common.y),
                    .weights = std::move(weights),
                    .smooth = std::move(smooth),
                    .offset = std::move(offset_copy)};
}

// Multiply-adds of the longest single LAPACK or BLAS call below which a fit needs no helper
// thread: such calls take well under a second, and the core asks its hook between them.
constexpr double long_call_work = 1e8;

// Whether one call inside the fit may run long without asking: a p × p decomposition (p³)
// or the Gram product of all rows at once (n·p²).
bool might_run_long_uninterrupted(const FitRequest& request) {
  const auto width = static_cast<double>(model_width_bound(request));
  const auto rows = static_cast<double>(request.x.rows());
  return std::max(width, rows) * width * width > long_call_work;
}

}  // namespace

FamilyParameters convert_family_parameters(const FamilyKeywords& keywords) {
  // Designated initialisers evaluate in order, so the conversions keep signature order.
  return FamilyParameters{
      .theta = to_optional_float(keywords.theta, "theta"),
      .nu = to_optional_float(keywords.nu, "nu"),
      .sigma2 = to_optional_float(keywords.sigma2, "sigma2"),
      .tweedie_p = to_optional_float(keywords.tweedie_p, "tweedie_p"),
      .tweedie_phi = to_optional_float(keywords.tweedie_phi, "tweedie_phi"),
      .r = to_optional_unsigned(keywords.r, "r"),
      .tau = to_optional_float(keywords.tau, "tau"),
      .elf_sigma = to_optional_float(keywords.elf_sigma, "elf_sigma"),
      .elf_lambda = to_optional_float(keywords.elf_lambda, "elf_lambda"),
  };
}

FitRequest convert_fit_arguments(const py::object& family_name, const py::object& x,
                                 const py::object& y, const py::object& weights,
                                 const py::object& k, const py::object& design,
                                 const py::object& theta, const py::object& nu,
                                 const py::object& sigma2, const py::object& tweedie_p,
                                 const py::object& tweedie_phi, const py::object& r,
                                 const py::object& tau, const py::object& elf_sigma,
                                 const py::object& elf_lambda, const py::object& offset) {
  CommonArguments common = convert_common_arguments(family_name, x, y);
  std::optional<Vector> weight_copy = copy_optional_vector(weights, "weights");
  SingleSmoothSpec smooth{.k = to_unsigned(k, "k")};
  smooth.design = to_text(design, "design");
  const FamilyParameters parameters = convert_family_parameters(
      {theta, nu, sigma2, tweedie_p, tweedie_phi, r, tau, elf_sigma, elf_lambda});
  return assemble_request(std::move(common), std::move(weight_copy), parameters, std::move(smooth),
                          offset);
}

FitRequest convert_fit_additive_arguments(const py::object& family_name, const py::object& x,
                                          const py::object& y, const py::object& terms,
                                          const py::object& weights, const FamilyKeywords& keywords,
                                          const py::object& offset) {
  CommonArguments common = convert_common_arguments(family_name, x, y);
  if (!PyList_Check(terms.ptr())) {
    raise_argument_type_error("terms",
                              std::string("expected list; got ") + Py_TYPE(terms.ptr())->tp_name);
  }
  std::optional<Vector> weight_copy = copy_optional_vector(weights, "weights");
  AdditiveSpec smooth{parse_terms(py::reinterpret_borrow<py::list>(terms))};
  const FamilyParameters parameters = convert_family_parameters(keywords);
  return assemble_request(std::move(common), std::move(weight_copy), parameters, std::move(smooth),
                          offset);
}

py::object run_fit_request(FitRequest&& request, py::object x) {
  auto fitted = might_run_long_uninterrupted(request)
                    ? run_abandonable<Expected<FittedGam>>(
                          [request = std::move(request)](const IterationHook& stop) mutable {
                            return fit_request(std::move(request), stop);
                          },
                          std::move(x))
                    : without_gil([&] { return fit_request(std::move(request), interrupt_check()); });
  if (fitted) {
    if (const auto field = first_non_finite_field(*fitted)) {
      const std::string message = "krelm.fit: the fit produced a non-finite " +
                                  std::string(*field) +
                                  ", so its numbers cannot be trusted; converged is False";
      if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) {
        throw py::error_already_set();
      }
    }
  }
  return py::cast(value_or_raise(std::move(fitted)));
}

}  // namespace krelm::bindings
