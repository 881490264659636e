// The fast fitting method at the Python boundary: the `method` keyword of `fit` and
// `fit_additive`, the `method` attribute of FittedGam, and the native pieces of chunked
// and distributed fitting.
#pragma once

#include <cstddef>
#include <optional>

#include "design/design.hpp"
#include "family/family.hpp"
#include "fit/fitted_gam.hpp"
#include "fit_arguments.hpp"
#include "fitted_gam_class.hpp"
#include "pybind.hpp"

namespace krelm::bindings {

/// "default" or "fast"; ValueError "method must be 'default' or 'fast'; got {method}"
/// otherwise, TypeError for a non-string.
FitMethod to_fit_method(const py::object& method);

/// ValueError unless `family` is one of the seven exponential families, which the fast
/// method serves: `entry` names the calling function in the message.
void require_fast_family(FamilyKind family, const std::string& family_name, const char* entry);

/// Fits a built design by the fast method with the lock released.
py::object fit_design_fast(FamilyKind family, Design design, std::size_t x_rows,
                           const VectorView& y, std::optional<Vector> weights);

/// `fit(..., method="fast")` for a family of the exponential table.
py::object fit_glm_family_fast(FamilyKind family, FitArguments&& args);

/// The native pieces of chunked fitting: term plans, working statistics of a block, and the
/// fast driver over a Python pass function.
void bind_chunked_pieces(py::module_& module);

/// FittedGam.method and the chunked-fitting helpers of the module.
void bind_fast_fit(py::module_& module, FittedGamClass& cls);

}  // namespace krelm::bindings
