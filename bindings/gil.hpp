// Running core work without the interpreter lock, while still noticing Ctrl-C.
#pragma once

#include <utility>

#include "outer/outer_newton.hpp"
#include "pybind.hpp"

namespace krelm::bindings {

/// Asked by the core between units of work: takes the lock, runs the signal handlers and
/// asks the core to stop if one of them raised (its exception stays pending).
IterationHook interrupt_check();

/// Runs `work` with the interpreter lock released. `work` must not touch Python objects.
template <class Work>
auto without_gil(Work&& work) {
  const py::gil_scoped_release release;
  return std::forward<Work>(work)();
}

}  // namespace krelm::bindings
