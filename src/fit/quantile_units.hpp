// The working units of a quantile fit. The ELF loss is unit-free once σ and λ_E move with
// the response, but the driver's floors (the σ rule's residual floor, the Newton ridge, the
// inner tolerance on the coefficients, the line search's absolute slack) are sized for data
// of order one, and its outer search starts at ρ = 0 whatever the units: a response of order
// 1e6 met them as a flat line. The fit therefore runs on y' = (y − shift)/spread, with the
// shift of a Gaussian response and the response's own spread, and is mapped back.
#pragma once

#include <cstddef>
#include <optional>

#include "../matrix.hpp"
#include "fitted_gam.hpp"
#include "units.hpp"

namespace krelm {

/// The units a quantile response is fitted in: the shift of a Gaussian response and the
/// root mean square about the mean as the scale (1 for a constant response); the weight
/// scale stays 1, since the quantile driver takes its weights to mean one.
[[nodiscard]] WorkingUnits quantile_working_units(const VectorRef& y);

/// The response, the offset and a caller's σ and λ_E (values ≤ 0 stay, meaning "choose") in
/// working units: y' = (y − shift)/c, offset' = offset/c (the intercept absorbs −shift/c),
/// σ' = σ/c, λ_E' = λ_E/c.
void quantile_to_working_units(const WorkingUnits& units, Vector& y, std::optional<Vector>& offset,
                               double& sigma, double& lambda);

/// Maps a working-units quantile fit back: β = c·β' with the shift added to the intercept;
/// the penalty βᵀS_λβ must keep its size against the unit-free loss, so λ = λ'/c² (ρ moves
/// by −2 ln c); the scale σ = c·σ'; vcov = A⁻¹ with A = A'/c², so c² times; the score
/// moves by (n − M_p)·ln c (the log-determinants of A and S_λ and the −ln λ_E of the
/// saturated term). Edf and the predictor are unit-free.
void quantile_to_caller_units(const WorkingUnits& units, std::size_t null_space_dim,
                              FittedGam& fit);

}  // namespace krelm
