// Interrupt checks for long fits.
#include "gil.hpp"

namespace krelm::bindings {

IterationHook interrupt_check() {
  return [] {
    const py::gil_scoped_acquire acquire;
    // A handler that raised leaves its exception pending; the binding raises it once the
    // core has returned Interrupted. While it is pending the answer stays "stop", so no
    // later ask lets the fit go on past a Ctrl-C already taken.
    return PyErr_CheckSignals() != 0 || PyErr_Occurred() != nullptr;
  };
}

}  // namespace krelm::bindings
