// The one-pass summary of a block of rows at the current linear predictor: XᵀWX, XᵀWz
// and the scalar sums the fast method needs. Blocks add up, so a pass over data that
// arrives in pieces gives the same statistics as a pass over all rows at once.
#pragma once

#include <cstdint>
#include <span>

#include "../../error.hpp"
#include "../../family/family.hpp"
#include "../../matrix.hpp"

namespace krelm {

/// Sums over the rows of a pass; z is the working response with any offset taken out, so
/// that z ≈ Xβ is the working linear model.
struct WorkingStatistics {
  RowMatrix xtwx;            ///< XᵀWX, p × p
  Vector xtwz;               ///< XᵀWz, length p
  double ztwz = 0.0;         ///< Σ W_i·z_i²
  double deviance = 0.0;     ///< Σ w_i·d(y_i, μ_i) at the pass's η
  double pearson = 0.0;      ///< Σ W_i·(z_i − x_iᵀβ)² = Σ w_i·(y_i − μ_i)²/V(μ_i)
  std::uint64_t n = 0;       ///< rows summed
  bool terms_finite = true;  ///< every η_i, μ_i and unit deviance finite
  /// Shape families: ℓ at each point of the shape grid around the pass's shapes (see
  /// shape_grid_loglik); empty for the exponential families.
  Vector shape_loglik;
};

/// p × p and length-p zeros, n = 0: the neutral element of add_statistics_in_place.
[[nodiscard]] WorkingStatistics empty_statistics(Eigen::Index p);

/// total += part, entry by entry (p and the shape grid must agree, an empty grid taking the
/// other's; a mismatch is an internal fault).
void add_statistics_in_place(WorkingStatistics& total, const WorkingStatistics& part);

/// The rows of one block: model matrix `x` (rows × p), response, optional prior weights and
/// offset (empty spans: all ones, all zeros). η = offset + Xβ, or the family's starting η
/// when `beta` is empty (Gaussian: W and z do not depend on η, so its start is β = 0).
/// `shapes` holds the shape components of NegBin, TDist or Tweedie on their iterated scale
/// (fast_shape_count of them) and is empty for the other families.
/// Errors: InvalidParameter when the lengths of y, weights, offset, β or shapes disagree
/// with x and the family.
[[nodiscard]] Expected<WorkingStatistics> working_statistics(FamilyKind family, const RowMatrix& x,
                                                             const Vector& y,
                                                             std::span<const double> weights,
                                                             std::span<const double> offset,
                                                             std::span<const double> beta,
                                                             std::span<const double> shapes = {});

}  // namespace krelm
