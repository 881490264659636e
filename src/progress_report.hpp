// What an outer search tells its caller after each iteration, so a long fit can show where it
// is. The core only fills the record; the caller decides whether and how anyone sees it.
#pragma once

#include <cstddef>
#include <functional>

#include "matrix.hpp"

namespace krelm {

/// Which loop produced a progress record: the Newton search on log smoothing parameters, or
/// an iteration of the fast method (one working-model step, one or more passes over the data).
enum class ProgressSource { OuterNewton, FastIteration };

/// One step of an outer loop. Iteration 0 is the starting point, where `change` and `step`
/// are NaN.
struct OuterProgress {
  ProgressSource source = ProgressSource::OuterNewton;
  std::size_t iteration = 0;
  /// The criterion the loop minimises: the smoothing score, or the fast method's penalised
  /// deviance.
  double score = 0.0;
  /// The score's change over the iteration; relative to the score for the fast method.
  double change = 0.0;
  /// max |∂score/∂ρ| at the new point (NaN for the fast method, which has no such gradient).
  double grad_norm = 0.0;
  /// Largest component of the step taken in ρ (and the shape parameters).
  double step = 0.0;
  /// Line-search trials (outer Newton) or passes over the data (fast method) the step took.
  std::size_t trials = 0;
  /// Log smoothing parameters (and transformed shape parameters) after the step.
  Vector rho;
};

/// Receives each record; it must not change the fit, and it cannot stop it (the stop hook does).
using ProgressReport = std::function<void(const OuterProgress&)>;

}  // namespace krelm
