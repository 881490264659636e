// _unit_deviances and _log_likelihood: the family's own statistics of a response at given
// means, for the numbers a GAM reports beside its fit.
#pragma once

#include "pybind.hpp"

namespace krelm::bindings {

void bind_response_statistics(py::module_& module);

}  // namespace krelm::bindings
