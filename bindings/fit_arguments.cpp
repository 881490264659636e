// Conversion of the fit arguments into a fit request (see the header).
#include "fit_arguments.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "abandonable_work.hpp"
#include "conversion.hpp"
#include "errors.hpp"
#include "fast_fit.hpp"
#include "fit/family_options.hpp"
#include "fit/finite_result.hpp"
#include "fit_cost.hpp"
#include "format.hpp"
#include "gil.hpp"
#include "progress.hpp"
#include "term_parser.hpp"

namespace krelm::bindings {

namespace {

// One bound argument by name; an option an entry does not list reads as None.
py::object argument(const py::dict& arguments, const char* name) {
  return arguments.contains(name) ? py::reinterpret_borrow<py::object>(arguments[name])
                                  : py::none();
}

// A family option converted as its field is typed: a count (r) or a real number.
void convert_option(const py::object& value, std::string_view name,
                    std::optional<std::uint64_t>& field) {
  field = to_optional_unsigned(value, name);
}

void convert_option(const py::object& value, std::string_view name, std::optional<double>& field) {
  field = to_optional_float(value, name);
}

// The terms of `fit_additive`, or the one smooth of `fit` (its k, then its design name).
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

SmoothSpec convert_model(const py::dict& arguments, EntryModel model) {
  if (model == EntryModel::SingleSmooth) {
    SingleSmoothSpec smooth{.k = to_unsigned(argument(arguments, "k"), "k")};
    smooth.design = to_text(argument(arguments, "design"), "design");
    return smooth;
  }
  return AdditiveSpec{parse_terms(py::reinterpret_borrow<py::list>(arguments["terms"])), {}};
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
      std::string(entry) + ": this fit has up to " + std::to_string(width) + " coefficients over " +
      std::to_string(rows) + " rows and is predicted to run for about " +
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

// An option's value as the explanation shows it.
std::string option_text(double value) { return format_float(value); }
std::string option_text(std::uint64_t value) { return std::to_string(value); }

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
  for_each_option(parameters, [&given](std::string_view name, const auto& value) {
    if (value) {
      given += (given.empty() ? "" : ", ") + std::string(name) + "=" + option_text(*value);
    }
  });
  return invalid_parameter(
      std::string(entry) +
      ": the penalised system of this fit is numerically singular, so it has no reliable "
      "solution; too few rows carry weight for the model, a covariate's scale is extreme, or a "
      "family parameter is" +
      (given.empty() ? std::string() : " (got " + given + ")") + widest_column_text(x));
}

}  // namespace

FamilyParameters convert_family_options(const py::dict& arguments) {
  FamilyParameters parameters;
  for_each_option(parameters, [&arguments](std::string_view name, auto& field) {
    const std::string key(name);
    convert_option(argument(arguments, key.c_str()), name, field);
  });
  return parameters;
}

FitCall convert_request(const py::dict& arguments, EntryModel model) {
  // The order of the conversions is the signature's: family name, x, y, (terms' type),
  // weights, the model, the family options, the offset, then the controls.
  std::string family_name = to_text(argument(arguments, "family_name"), "family_name");
  Borrowed<MatrixView> x = borrow_matrix(argument(arguments, "x"), "x");
  Vector y(borrow_vector(argument(arguments, "y"), "y").view);
  if (model == EntryModel::Terms) {
    const py::object terms = argument(arguments, "terms");
    if (!PyList_Check(terms.ptr())) {
      raise_argument_type_error("terms",
                                std::string("expected list; got ") + Py_TYPE(terms.ptr())->tp_name);
    }
  }
  std::optional<Vector> weights = copy_optional_vector(argument(arguments, "weights"), "weights");
  SmoothSpec smooth = convert_model(arguments, model);
  const FamilyParameters parameters = convert_family_options(arguments);
  std::optional<Vector> offset = copy_optional_vector(argument(arguments, "offset"), "offset");
  FitControls controls{.method = to_fit_method(argument(arguments, "method")),
                       .ridge = to_optional_float(argument(arguments, "ridge"), "ridge")};
  const std::optional<long long> progress = to_progress_session(argument(arguments, "progress"));
  if (auto* additive = std::get_if<AdditiveSpec>(&smooth)) {
    additive->labels = to_term_labels(argument(arguments, "term_labels"), additive->terms.size());
  }
  return {FitRequest{.family_name = std::move(family_name),
                     .parameters = parameters,
                     .x = x.view,
                     .data = {.x_rows = static_cast<std::size_t>(x.view.rows()),
                              .y = std::move(y),
                              .weights = std::move(weights),
                              .offset = std::move(offset)},
                     .smooth = std::move(smooth),
                     .controls = controls},
          std::move(x.holder), progress};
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
  auto fitted =
      might_run_long_uninterrupted(request)
          ? run_abandonable<Expected<FittedGam>>(
                [request = std::move(request), progress](const IterationHook& stop) mutable {
                  return fit_request(std::move(request), reporting_to(progress, stop));
                },
                call.x_holder)
          : without_gil([&] {
              return fit_request(std::move(request), reporting_to(progress, interrupt_check()));
            });
  raise_pending_interrupt();
  if (!fitted) {
    fitted =
        std::unexpected(explain_singular_system(std::move(fitted.error()), x, parameters, entry));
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
