// The REML choice of smoothing parameters for the working linear model z ≈ Xβ with
// weights W, computed from the p × p statistics of one pass only: the residual sum of
// squares at any β is zᵀWz − 2βᵀXᵀWz + βᵀXᵀWXβ, so no row is read again.
#pragma once

#include <cstddef>
#include <vector>

#include "../../error.hpp"
#include "../../matrix.hpp"
#include "../../outer/outer_newton.hpp"
#include "../../score/penalty_logdet.hpp"
#include "../../score/score_eval.hpp"
#include "working_statistics.hpp"

namespace krelm {

/// The working model of one iteration; everything is borrowed from the driver.
struct WorkingModel {
  const WorkingStatistics& stats;
  const std::vector<RowMatrix>& penalties;  ///< S_1..S_m, p × p
  const PenaltyLogDet& penalty_logdet;
  std::size_t null_space_dim = 0;  ///< M_p
  bool profiled_scale = false;     ///< φ profiled out (Gaussian, quasi, Gamma, inverse Gaussian)
  double known_scale = 1.0;        ///< φ when it is not profiled (Tweedie: its φ; else 1)
};

/// β̂ of the working model at ρ, the factor of XᵀWX + S_λ and the weighted RSS at β̂.
struct WorkingSolution {
  Vector beta;
  RowMatrix chol_factor;  ///< unridged lower factor, as the penalised solve returns it
  double rss = 0.0;
};

/// Error: SingularSystem from the penalised solve.
[[nodiscard]] Expected<WorkingSolution> solve_working_model(const WorkingModel& model,
                                                            const Vector& rho);

/// The REML score V(ρ) of the working model and its envelope gradient. With a known scale
/// the saturated term is left out: it does not depend on ρ. Degenerate profiled fits
/// (RSS or penalised RSS ≤ 0, edf ≥ n, n ≤ M_p) give V = 1e12 and g = 0, as the exact score.
[[nodiscard]] Expected<ValueAndGradient> working_reml_score(const WorkingModel& model,
                                                            const Vector& rho);

/// Minimises the working REML score from ρ₀ with the shared outer Newton iteration and a
/// central-difference Hessian. Errors: those of outer_newton.
[[nodiscard]] Expected<OuterResult> choose_working_rho(const WorkingModel& model,
                                                       const Vector& rho0);

}  // namespace krelm
