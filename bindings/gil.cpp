// Interrupt checks for long fits.
#include "gil.hpp"

namespace krelm::bindings {

IterationHook interrupt_check() {
  return [] {
    const py::gil_scoped_acquire acquire;
    // A handler that raised leaves its exception pending; the binding raises it once the
    // core has returned Interrupted.
    return PyErr_CheckSignals() != 0;
  };
}

}  // namespace krelm::bindings
