// The fast fitting method: at each iteration one pass over the rows forms the working
// statistics at the current η, the REML choice of ρ for that working linear model gives
// β, and the iteration stops when the penalised deviance settles. A handful of passes
// replaces the nested search of the default method (a full inner fit per trial ρ).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "../../design/design.hpp"
#include "../../error.hpp"
#include "../../family/family.hpp"
#include "../../outer/outer_newton.hpp"
#include "../fit_data.hpp"
#include "../fitted_gam.hpp"
#include "working_statistics.hpp"

namespace krelm {

/// Where a pass evaluates: β (empty: the family's starting η) and the shape components
/// (empty for the exponential families).
struct PassPoint {
  std::span<const double> beta;
  std::span<const double> shapes;
};

/// One pass over all rows at a point. The data may live anywhere: in memory, in blocks
/// produced on demand, or on other machines.
using PassFunction = std::function<Expected<WorkingStatistics>(const PassPoint& at)>;

/// A design without its model matrix: what the driver needs besides the passes.
struct FastDesign {
  Predictor predictor;
  std::vector<PenaltyBlock> penalties;  ///< one per smoothing parameter, non-empty
  std::size_t null_space_dim = 0;
};

/// Iteration limits of the fast method; the defaults are what every caller uses.
struct FastSettings {
  std::size_t max_iterations = 50;  ///< REML-and-update iterations before giving up
  std::size_t max_halvings = 30;    ///< step halvings (one pass each) per iteration
  double tolerance = 1e-8;          ///< relative change of the penalised deviance
  /// Iterations after which ρ is frozen whatever happens: the iteration then is a penalised
  /// IRLS at fixed ρ, whose step halving makes the penalised deviance fall monotonically.
  std::size_t freeze_after = 25;
  double max_shape_step = 1.0;    ///< largest change of a shape component per iteration
  double shape_tolerance = 1e-6;  ///< shape steps below this count as settled
};

/// True when consecutive changes of ρ point in opposite directions without shrinking by
/// half: the two-cycle in which the working-model iteration can be caught.
[[nodiscard]] bool rho_steps_oscillate(const Vector& previous_step, const Vector& step);

/// Fits `family` (the exponential families, NegBin, TDist, Tweedie) by the fast method from
/// the shape components `start_shapes` (fast_shape_count of them, on the iterated scale; the
/// shapes are then updated between passes). Gaussian fits take one pass. `n_iters` of the
/// result counts passes over the data; `reml_value` is the working model's REML score at the
/// final ρ. Reaching the iteration cap, or a step that no halving makes acceptable, returns
/// the last accepted iterate with converged = false.
/// Errors: InvalidParameter when the starting values give a non-finite deviance; the errors
/// of a pass, of the penalised solve and of the REML search.
[[nodiscard]] Expected<FittedGam> fit_fast(FamilyKind family, FastDesign design,
                                           const PassFunction& pass,
                                           const Vector& start_shapes = {},
                                           const FastSettings& settings = {},
                                           const IterationHook& between_iterations = {});

/// fit_fast over a design held in memory and the rows of `data`, after the data checks of
/// the default method.
[[nodiscard]] Expected<FittedGam> fit_fast_in_memory(FamilyKind family, Design design,
                                                     const FitData& data,
                                                     const IterationHook& between_iterations = {},
                                                     const Vector& start_shapes = {});

}  // namespace krelm
