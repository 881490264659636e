// Working units of the linear terms' columns. A raw covariate far from zero (a calendar year)
// or of a scale far from one (1e-9, 1e6) meets the solves' ridge, sized by the largest
// diagonal of the penalised Hessian, and the overlap and rank tolerances, all of which are
// sized for columns of order one: the fit would depend on the covariate's units. The design
// therefore holds each such column as (x − shift)/c, c a power of two so the division is
// exact, and the fit is mapped back by the linear change of parametrisation it is. Columns
// of order one keep their own units, and their fits stay bit for bit as they are.
#pragma once

#include <vector>

#include "../design/design.hpp"
#include "fitted_gam.hpp"
#include "units.hpp"

namespace krelm {

/// A model column held in working units: x_caller = shift + scale·x_working.
struct ColumnUnits {
  Eigen::Index column = 0;
  LocationUnits units;
};

/// Moves the linear terms' columns of an additive design into their working units, in place,
/// and returns the moved ones (none for other designs or order-one columns). Column 0 must be
/// the intercept, which absorbs the shifts.
[[nodiscard]] std::vector<ColumnUnits> linear_columns_to_working_units(Design& design);

/// Moves the `moved` columns of a model matrix built in the caller's units (a block of rows
/// rebuilt by the predictor) into their working units, in place.
void columns_to_working_units(const std::vector<ColumnUnits>& moved, RowMatrix& model_matrix);

/// Maps a fit of the moved design back to the caller's columns: with β_caller = T·β_working,
/// β_j = β'_j/c_j, β_0 = β'_0 − Σ_j shift_j·β_j, V = T·V'·Tᵀ, and the score gains
/// Σ_j ln c_j (the Laplace term ½·ln|H| with H = T⁻ᵀ·H'·T⁻¹). Edf, λ and the scale do not
/// depend on the parametrisation of unpenalised columns.
void linear_coefficients_to_caller_units(const std::vector<ColumnUnits>& moved, FittedGam& fit);

}  // namespace krelm
