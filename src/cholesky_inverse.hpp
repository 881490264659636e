// A⁻¹ and tr(A⁻¹M) from a Cholesky factor L (A = L·Lᵀ), for the score and post-fit
// inference.
#pragma once

#include "error.hpp"
#include "matrix.hpp"
#include "stop_request.hpp"

namespace krelm {

/// A⁻¹ from the factor, one solve per column, returned as a full matrix.
[[nodiscard]] RowMatrix inverse_from_cholesky(const RowMatrix& lower);

/// A⁻¹ as above, asking `stop` between columns. Error: Interrupted.
[[nodiscard]] Expected<RowMatrix> inverse_from_cholesky(const RowMatrix& lower,
                                                        const IterationHook* stop);

/// log det A = 2·Σ_i ln L_ii, summed in order.
[[nodiscard]] double cholesky_log_det(const RowMatrix& lower);

/// tr(A⁻¹·M) = Σ_ij (A⁻¹)_ij·M_ij for a given A⁻¹.
[[nodiscard]] double trace_of_product(const RowMatrix& inverse, const RowMatrix& matrix);

/// tr(A⁻¹·M) from the factor (forms A⁻¹ once), asking `stop` while it does. Error:
/// Interrupted.
[[nodiscard]] Expected<double> trace_with_inverse(const RowMatrix& lower, const RowMatrix& matrix,
                                                  const IterationHook* stop);

}  // namespace krelm
