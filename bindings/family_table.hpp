// The family table as the Python layer reads it: `_family_table()`, `_check_family_options`
// and `_natural_shape_values`.
#pragma once

#include "pybind.hpp"

namespace krelm::bindings {

void bind_family_table(py::module_& module);

}  // namespace krelm::bindings
