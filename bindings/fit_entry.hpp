// `fit`: one smooth of the first column of x, any family.
#pragma once

#include "pybind.hpp"

namespace krelm::bindings {

void bind_fit(py::module_& module);

}  // namespace krelm::bindings
