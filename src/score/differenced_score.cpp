// The value-differenced score and the resumed search (see the header).
#include "differenced_score.hpp"

#include <utility>

namespace krelm {

// For q = 2 this evaluates the centre, four axis points and one corner: 6 values. Off-diagonal
// entries are forward mixed differences, so each pair needs only its corner; V(point + h·e_i) is
// kept in forward_values for them.
Expected<ScoreEval> value_differenced_score(const ValueFunction& value, const Vector& point,
                                            double step) {
  auto centre = value(point);
  if (!centre) {
    return std::unexpected(std::move(centre.error()));
  }
  const auto q = point.size();
  Vector gradient(q);
  Vector forward_values(q);
  RowMatrix hessian(q, q);
  for (Eigen::Index i = 0; i < q; ++i) {
    Vector forward = point;
    forward(i) += step;
    Vector backward = point;
    backward(i) -= step;
    auto plus = value(forward);
    if (!plus) {
      return std::unexpected(std::move(plus.error()));
    }
    auto minus = value(backward);
    if (!minus) {
      return std::unexpected(std::move(minus.error()));
    }
    forward_values(i) = *plus;
    gradient(i) = (*plus - *minus) / (2.0 * step);
    hessian(i, i) = (*plus - 2.0 * *centre + *minus) / (step * step);
  }
  for (Eigen::Index i = 0; i < q; ++i) {
    for (Eigen::Index j = i + 1; j < q; ++j) {
      Vector corner = point;
      corner(i) += step;
      corner(j) += step;
      auto both = value(corner);
      if (!both) {
        return std::unexpected(std::move(both.error()));
      }
      hessian(i, j) = (*both - forward_values(i) - forward_values(j) + *centre) / (step * step);
      hessian(j, i) = hessian(i, j);
    }
  }
  return ScoreEval{*centre, std::move(gradient), std::move(hessian)};
}

// value is both the source of the differenced score and the trial_value, so a rejected trial costs
// one value rather than a full differenced evaluation. The lambda holds value by reference and is
// used only within this call.
Expected<OuterResult> resume_on_values(const ValueFunction& value, OuterResult stalled,
                                       const IterationHook& between_iterations) {
  if (stalled.converged) {
    return stalled;
  }
  auto resumed = outer_newton(
      [&value](const Vector& point) {
        return value_differenced_score(value, point, value_difference_step);
      },
      stalled.rho, between_iterations, value);
  if (!resumed) {
    return resumed;
  }
  // Iteration counts add up: a search stalled at 50 and resumed for 7 more reports 57.
  resumed->iters += stalled.iters;
  return resumed;
}

}  // namespace krelm
