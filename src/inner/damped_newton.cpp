// The damped-Newton loop and its finalisation (see the header).
#include "damped_newton.hpp"

#include <cmath>
#include <utility>

#include "../products.hpp"
#include "../work_counters.hpp"
#include "penalised_solve.hpp"

namespace krelm {

namespace {

// √(machine epsilon): the slack of the halving test scales with it.
constexpr double sqrt_epsilon = 1.4901161193847656e-8;

Expected<InnerFit> finalise(const NewtonPolicy& policy, const RowMatrix& x,
                            const RowMatrix& penalty, NewtonIterate&& iterate, std::size_t n_iter,
                            bool converged) {
  InnerFit fit;
  policy.final_weights(iterate, fit);
  RowMatrix hessian = weighted_gram(x, as_span(fit.working_weights)) + penalty;
  const double ridge_factor = policy.rules().final_ridge_factor;
  auto factor = ridge_factor > 0.0 ? ridged_cholesky(std::move(hessian), ridge_factor)
                                   : factor_cholesky(std::move(hessian));
  if (!factor) {
    return std::unexpected(cholesky_failed(factor.error()));
  }
  fit.chol_factor = std::move(*factor);
  fit.beta = std::move(iterate.beta);
  fit.eta = std::move(iterate.eta);
  fit.n = static_cast<std::size_t>(x.rows());
  fit.p = static_cast<std::size_t>(x.cols());
  fit.n_iter = n_iter;
  fit.converged = converged;
  return fit;
}

}  // namespace

Expected<InnerFit> damped_newton(NewtonPolicy& policy, const RowMatrix& x, const RowMatrix& penalty,
                                 NewtonIterate start, const IterationHook* stop) {
  const NewtonRules& rules = policy.rules();
  NewtonIterate current = std::move(start);
  if (rules.max_iter == 0) {
    return finalise(policy, x, penalty, std::move(current), 0, false);
  }
  NewtonIterate trial;
  for (std::size_t iteration = 0;;) {
    if (stop_requested(stop)) {
      return std::unexpected(interrupted());
    }
    count(work_counters().inner_iterations);
    if (auto stepped = policy.full_step(current, trial); !stepped) {
      return std::unexpected(std::move(stepped.error()));
    }
    bool accepted = false;
    for (std::size_t trials = 0; trials < rules.max_trials; ++trials) {
      if (trials > 0) {
        policy.shorten_step(current, trial);
      }
      policy.evaluate(trial);
      if (policy.accepts(trial, current, iteration)) {
        accepted = true;
        break;
      }
    }
    if (!accepted) {
      return finalise(policy, x, penalty, std::move(current), iteration + 1,
                      rules.converged_when_search_fails);
    }
    const bool converged = policy.has_converged(trial, current, iteration);
    std::swap(current, trial);
    if (converged) {
      return finalise(policy, x, penalty, std::move(current), iteration + 1, true);
    }
    ++iteration;
    if (iteration == rules.max_iter) {
      return finalise(policy, x, penalty, std::move(current), iteration, false);
    }
  }
}

double largest_abs_change(const Vector& a, const Vector& b) {
  double largest = 0.0;
  for (Eigen::Index i = 0; i < a.size(); ++i) {
    const double change = std::abs(a(i) - b(i));
    if (change > largest) {  // a NaN never wins
      largest = change;
    }
  }
  return largest;
}

void HalvingNewtonPolicy::shorten_step(const NewtonIterate& current, NewtonIterate& trial) {
  trial.beta = (current.beta + trial.beta) / 2.0;
}

bool HalvingNewtonPolicy::accepts(const NewtonIterate& trial, const NewtonIterate& current,
                                  std::size_t iteration) const {
  if (!std::isfinite(trial.objective) || !trial.terms_finite) {
    return false;
  }
  // At the first iteration an increase is accepted: only non-finite values force halving.
  // Written so that a NaN difference (a non-finite previous value) accepts, as it always has.
  const double slack = (std::abs(current.objective) + 0.1) * 10.0 * sqrt_epsilon;
  return iteration == 0 || !(trial.objective - current.objective > slack);
}

}  // namespace krelm
