// The one place a FittedGam is assembled from a driver's search and final fit: A⁻¹ once,
// the effective degrees of freedom, the covariance, the search fields and the flag.
#pragma once

#include <cstddef>
#include <vector>

#include "../design/predictor.hpp"
#include "../inner/inner_fit.hpp"
#include "../matrix.hpp"
#include "../outer/outer_newton.hpp"
#include "fitted_gam.hpp"

namespace krelm {

/// A⁻¹ and the degrees of freedom of the final fit, before the scale is known (the Pearson
/// scales need edf_total).
struct FinalInference {
  RowMatrix inverse;  ///< A⁻¹ from the final fit's factor
  double edf_total = 0.0;
  Vector edf_per_term;
};

/// edf_total = tr(A⁻¹XᵀWX), taking XᵀWX from `gram` when the caller already holds it (the
/// Gaussian working weights are the prior weights), and edf_j per penalty at `rho`. Asks
/// `stop` while A⁻¹ and XᵀWX are formed. Error: Interrupted.
[[nodiscard]] Expected<FinalInference> final_inference(const RowMatrix& x, const InnerFit& fit,
                                                       const std::vector<RowMatrix>& penalties,
                                                       const Vector& rho, const IterationHook* stop,
                                                       const RowMatrix* gram = nullptr);

/// What a driver hands to the record besides the fit itself.
struct RecordSearch {
  const OuterResult& outer;  ///< iters and the REML value; `rho` below is its smoothing part
  const Vector& rho;
  Vector shape_params;  ///< empty for families without shape parameters
  std::size_t x_rows = 0;
  bool inner_converged = false;
};

/// The complete record. converged = the search's flag AND `inner_converged` AND a finite
/// β, REML value, ρ and shape vector: a fit never reports success on a broken result.
[[nodiscard]] FittedGam build_fit_record(FinalInference&& inference, double scale, InnerFit&& fit,
                                         RecordSearch&& search, Predictor&& predictor,
                                         LinkKind link_kind);

}  // namespace krelm
