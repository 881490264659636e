// The fast fitting method at the Python boundary: the `method` keyword of `fit` and
// `fit_additive`, the `method` attribute of FittedGam, and the native pieces of chunked
// and distributed fitting.
#pragma once

#include <cstddef>
#include <optional>

#include "design/design.hpp"
#include "family/family.hpp"
#include "fit/fitted_gam.hpp"
#include "fitted_gam_class.hpp"
#include "pybind.hpp"

namespace krelm::bindings {

/// "default" or "fast"; ValueError "method must be 'default' or 'fast'; got {method}"
/// otherwise, TypeError for a non-string.
FitMethod to_fit_method(const py::object& method);

/// The native pieces of chunked fitting: term plans, working statistics of a block, and the
/// fast driver over a Python pass function.
void bind_chunked_pieces(py::module_& module);

/// FittedGam.method and the chunked-fitting helpers of the module.
void bind_fast_fit(py::module_& module, FittedGamClass& cls);

}  // namespace krelm::bindings
