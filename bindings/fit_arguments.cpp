// Conversion of the fit arguments into a fit request (see the header).
#include "fit_arguments.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>
#include <utility>

#include "conversion.hpp"
#include "errors.hpp"
#include "fit/finite_result.hpp"
#include "format.hpp"
#include "gil.hpp"
#include "abandonable_work.hpp"
#include "fit_cost.hpp"
#include "progress.hpp"
#include "term_parser.hpp"

namespace krelm::bindings {

namespace {

// The arguments both entry points convert alike, in the order their signatures share: the
// family name, x and y first; the weights and the offset where each signature puts them.
struct CommonArguments {
  std::string name;
  Borrowed<MatrixView> x;
  Vector y;
};

CommonArguments convert_common_arguments(const py::object& family_name, const py::object& x,
                                         const py::object& y) {
  std::string name = to_text(family_name, "family_name");
  Borrowed<MatrixView> x_borrowed = borrow_matrix(x, "x");
  return {std::move(name), std::move(x_borrowed), Vector(borrow_vector(y, "y").view)};
}

FitCall assemble_request(CommonArguments&& common, std::optional<Vector>&& weights,
                         const FamilyParameters& parameters, SmoothSpec&& smooth,
                         const py::object& offset) {
  std::optional<Vector> offset_copy = copy_optional_vector(offset, "offset");
  return {FitRequest{.family_name = std::move(common.name),
                     .parameters = parameters,
                     .x = common.x.view,
                     .y = std::move(common.y),
                     .weights = std::move(weights),
                     .smooth = std::move(smooth),
                     .offset = std::move(offset_copy)},
          std::move(common.x.holder)};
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

// Past this a caller is told before the fit starts, so a mistyped k is not found an hour later.
constexpr double long_fit_seconds = 180.0;

// A LongFitWarning at the caller's line when the request is predicted to run for minutes.
// The levels of random-effect and factor terms are counted only when the bound, which
// takes one level per row, already predicts a long fit.
void warn_if_long(const FitRequest& request, std::string_view entry) {
  // Costed as a gaussian fit: the warning is about the p³ of a wide model, which a smaller k
  // removes; a long fit of many rows is announced by the progress reports instead.
  const FitCost cost{FamilyKind::Gaussian, FitMethod::Default};
  const Eigen::Index rows = request.x.rows();
  const std::uint64_t width = width_when_slower_than(request, long_fit_seconds, cost);
  const double seconds = predicted_fit_seconds(width, rows, cost);
  if (seconds <= long_fit_seconds) {
    return;
  }
  const std::string message =
      std::string(entry) + ": this fit has up to " + std::to_string(width) +
      " coefficients over " + std::to_string(rows) + " rows and is predicted to run for about " +
      std::to_string(static_cast<long long>(std::ceil(seconds / 60.0))) +
      " minutes (the time grows with the cube of the coefficient count); a smaller k is "
      "much faster, and Ctrl-C stops the fit";
  const py::module_ warnings = py::module_::import("krelm._warnings");
  warnings.attr("warn_at_caller")(message, warnings.attr("LongFitWarning"));
}

// The column of x whose non-zero magnitudes span the most orders, as "x column j (from a to
// b)", or "" when no column spans more than a double's precision can keep apart.
std::string widest_column_text(const MatrixRef& x) {
  constexpr double precision_span = 1e12;
  std::string text;
  double widest = precision_span;
  for (Eigen::Index j = 0; j < x.cols(); ++j) {
    double smallest = std::numeric_limits<double>::infinity();
    double largest = 0.0;
    for (Eigen::Index r = 0; r < x.rows(); ++r) {
      const double magnitude = std::abs(x(r, j));
      if (magnitude > 0.0 && std::isfinite(magnitude)) {
        smallest = std::min(smallest, magnitude);
        largest = std::max(largest, magnitude);
      }
    }
    if (largest > 0.0 && largest / smallest > widest) {
      widest = largest / smallest;
      text = "; x column " + std::to_string(j) + " spans magnitudes from " +
             format_scientific3(smallest) + " to " + format_scientific3(largest) +
             ", more than double precision can resolve: transform it (e.g. take logs)";
    }
  }
  return text;
}

// A singular penalised system is a data problem (too little weighted data for the model, or
// covariates on scales double precision cannot resolve), not a fault to report as a solver's
// text: the caller is told what to change.
KrelmError explain_singular_system(KrelmError error, const MatrixRef& x,
                                   const FamilyParameters& parameters, std::string_view entry) {
  if (!std::holds_alternative<SingularSystem>(error.value) &&
      !std::holds_alternative<Linalg>(error.value)) {
    return error;
  }
  std::string given;
  for (const auto& [name, value] :
       {std::pair("theta", parameters.theta), std::pair("nu", parameters.nu),
        std::pair("sigma2", parameters.sigma2), std::pair("tweedie_p", parameters.tweedie_p),
        std::pair("tweedie_phi", parameters.tweedie_phi), std::pair("tau", parameters.tau),
        std::pair("elf_sigma", parameters.elf_sigma),
        std::pair("elf_lambda", parameters.elf_lambda)}) {
    if (value) {
      given += (given.empty() ? "" : ", ") + std::string(name) + "=" + format_float(*value);
    }
  }
  return invalid_parameter(
      std::string(entry) +
      ": the penalised system of this fit is numerically singular, so it has no reliable "
      "solution; too few rows carry weight for the model, a covariate's scale is extreme, or a "
      "family parameter is" +
      (given.empty() ? std::string() : " (got " + given + ")") + widest_column_text(x));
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

FitCall convert_fit_arguments(const py::object& family_name, const py::object& x,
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

FitCall convert_fit_additive_arguments(const py::object& family_name, const py::object& x,
                                          const py::object& y, const py::object& terms,
                                          const py::object& weights, const FamilyKeywords& keywords,
                                          const py::object& offset) {
  CommonArguments common = convert_common_arguments(family_name, x, y);
  if (!PyList_Check(terms.ptr())) {
    raise_argument_type_error("terms",
                              std::string("expected list; got ") + Py_TYPE(terms.ptr())->tp_name);
  }
  std::optional<Vector> weight_copy = copy_optional_vector(weights, "weights");
  AdditiveSpec smooth{parse_terms(py::reinterpret_borrow<py::list>(terms)), {}};
  const FamilyParameters parameters = convert_family_parameters(keywords);
  return assemble_request(std::move(common), std::move(weight_copy), parameters, std::move(smooth),
                          offset);
}

py::object run_fit_request(FitCall&& call, std::string_view entry) {
  FitRequest& request = call.request;
  warn_if_long(request, entry);
  announce_fit(request, call.progress);
  const std::optional<long long> progress = call.progress;
  // The fit takes the request and the holder; an error is explained from x afterwards.
  const MatrixRef x = request.x;
  const py::object x_alive = call.x_holder;
  const FamilyParameters parameters = request.parameters;
  auto fitted = might_run_long_uninterrupted(request)
                    ? run_abandonable<Expected<FittedGam>>(
                          [request = std::move(request),
                           progress](const IterationHook& stop) mutable {
                            return fit_request(std::move(request), reporting_to(progress, stop));
                          },
                          std::move(call.x_holder))
                    : without_gil([&] {
                        return fit_request(std::move(request),
                                           reporting_to(progress, interrupt_check()));
                      });
  raise_pending_interrupt();
  if (!fitted) {
    fitted = std::unexpected(explain_singular_system(std::move(fitted.error()), x, parameters, entry));
  } else if (const auto field = first_non_finite_field(*fitted)) {
    const std::string message = std::string(entry) + ": the fit produced a non-finite " +
                                std::string(*field) +
                                ", so its numbers cannot be trusted; converged is False";
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) {
      throw py::error_already_set();
    }
  }
  return py::cast(value_or_raise(std::move(fitted)));
}

}  // namespace krelm::bindings
