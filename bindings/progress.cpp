// Progress records of the core handed to krelm._progress (see the header).
#include "progress.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "conversion.hpp"
#include "errors.hpp"
#include "fit_cost.hpp"
#include "numpy_results.hpp"

namespace krelm::bindings {

namespace {

// A fit predicted to run longer than this shows a bar beside its lines at verbose=1.
constexpr double long_fit_bar_seconds = 5.0;
// A default fit predicted to run longer than this, which the fast method would finish in at
// most `fast_share` of the time, gets one record suggesting method="fast": a poisson fit of
// two k = 10 smooths reaches it at about 6e4 rows, while test and example fits of a few
// thousand rows stay far below it.
constexpr double suggest_fast_seconds = 5.0;
constexpr double fast_share = 0.5;

const char* source_name(ProgressSource source) {
  switch (source) {
    case ProgressSource::OuterNewton:
      return "outer";
    case ProgressSource::FastIteration:
      return "fast";
  }
  return "outer";
}

void report_to_python(long long session, const OuterProgress& progress) {
  const py::gil_scoped_acquire acquire;
  try {
    const Vector lambdas = progress.rho.array().exp();  // λ = exp(ρ), for the level-2 line
    py::module_::import("krelm._progress")
        .attr("_report")(session, source_name(progress.source), progress.iteration, progress.score,
                         progress.change, progress.grad_norm, progress.step, progress.trials,
                         to_numpy(lambdas));
  } catch (py::error_already_set& error) {
    // Ctrl-C while printing stays pending, so the next stop question ends the fit; any other
    // failure of the printer must not end the fit, and is shown as unraisable.
    if (error.matches(PyExc_KeyboardInterrupt)) {
      error.restore();
    } else {
      error.discard_as_unraisable("krelm: reporting the progress of a fit");
    }
  }
}

}  // namespace

std::optional<long long> to_progress_session(const py::object& progress) {
  if (progress.is_none()) {
    return std::nullopt;
  }
  if (!PyLong_Check(progress.ptr())) {
    raise_argument_type_error(
        "progress", std::string("expected int or None; got ") + Py_TYPE(progress.ptr())->tp_name);
  }
  return progress.cast<long long>();
}

IterationHook reporting_to(std::optional<long long> session, const IterationHook& stop) {
  if (!session) {
    return stop;
  }
  return {[stop] { return stop && stop(); },
          [id = *session](const OuterProgress& progress) { report_to_python(id, progress); }};
}

void raise_pending_interrupt() {
  if (PyErr_Occurred() != nullptr) {
    throw py::error_already_set();
  }
}

void announce_fit(const FitRequest& request, std::optional<long long> session) {
  const auto kind = family_named(request.family_name);
  const bool fast_serves = kind && (traits_of(*kind).driver == FitDriver::Glm ||
                                    traits_of(*kind).driver == FitDriver::ShapeAware);
  const bool may_suggest =
      request.controls.method == FitMethod::Default && fast_serves && *kind != FamilyKind::Gaussian;
  if (!session && !may_suggest) {
    return;
  }
  const FitCost cost{kind, request.controls.method};
  const std::uint64_t width =
      width_when_slower_than(request, std::min(long_fit_bar_seconds, suggest_fast_seconds), cost);
  const Eigen::Index rows = request.x.rows();
  const double seconds = predicted_fit_seconds(width, rows, cost);
  const double fast_seconds = predicted_fit_seconds(width, rows, {kind, FitMethod::Fast});
  const bool suggest =
      may_suggest && seconds > suggest_fast_seconds && fast_seconds < fast_share * seconds;
  if (!session && !suggest) {
    return;
  }
  py::module_::import("krelm._progress")
      .attr("_starting")(session ? py::object(py::int_(*session)) : py::object(py::none()),
                         request.family_name, rows, width, seconds,
                         suggest ? py::object(py::float_(fast_seconds)) : py::object(py::none()),
                         seconds > long_fit_bar_seconds);
}

}  // namespace krelm::bindings
