// Progress of a fit at the Python boundary: the core's outer-iteration records handed to
// krelm._progress, and the cost model that says when a fit will run long.
#pragma once

#include <optional>
#include <string_view>

#include "family/family.hpp"
#include "fit/fit_request.hpp"
#include "pybind.hpp"
#include "stop_request.hpp"

namespace krelm::bindings {

/// The `progress` keyword of the native fits: None, or the id of an open session of
/// krelm._progress (TypeError naming the argument otherwise).
std::optional<long long> to_progress_session(const py::object& progress);

/// `stop` that also hands each outer-iteration record to the session, taking the interpreter
/// lock for it; `stop` itself when there is no session, so a silent fit builds no record.
IterationHook reporting_to(std::optional<long long> session, const IterationHook& stop);

/// Raises the KeyboardInterrupt a report left pending after the fit's last stop question (a
/// Ctrl-C while the last line printed); nothing otherwise.
void raise_pending_interrupt();

/// Tells krelm._progress that the fit of `request` starts, with its predicted time, when a
/// session listens or the default method is predicted to be slow where the fast method
/// would not be (a WARNING record suggests it then). Asks nothing of Python otherwise.
void announce_fit(const FitRequest& request, std::optional<long long> session);

}  // namespace krelm::bindings
