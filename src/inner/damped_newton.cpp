// The damped-Newton loop and its finalisation (see the header).
#include "damped_newton.hpp"

#include <cmath>
#include <utility>

#include "../products.hpp"
#include "../work_counters.hpp"
#include "offset.hpp"
#include "penalised_solve.hpp"

namespace krelm {

namespace {

// √(machine epsilon): the slack of the halving test scales with it.
constexpr double sqrt_epsilon = 1.4901161193847656e-8;

// The policy first writes the working weights that the Gram then reads, so these two calls cannot
// swap. The factor is of XᵀWX + S_λ, ridged when the rules ask for it, and a failed factorisation
// becomes a Cholesky-failed error.
Expected<InnerFit> finalise(const NewtonPolicy& policy, const RowMatrix& x,
                            const RowMatrix& penalty, NewtonIterate&& iterate, std::size_t n_iter,
                            bool converged, const IterationHook* stop) {
  InnerFit fit;
  policy.final_weights(iterate, fit);
  auto gram = weighted_gram(x, as_span(fit.working_weights), stop);
  if (!gram) {
    return std::unexpected(std::move(gram.error()));
  }
  RowMatrix hessian = *std::move(gram) + penalty;
  const double ridge_factor = policy.rules().final_ridge_factor;
  auto factor = ridge_factor > 0.0 ? ridged_cholesky(std::move(hessian), ridge_factor)
                                   : factor_cholesky(std::move(hessian));
  if (!factor) {
    return std::unexpected(cholesky_failed(factor.error()));
  }
  fit.chol_factor = std::move(*factor);
  // β and η are moved in only after final_weights, which may rewrite η for the final iterate.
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
  // A cap of 0 finalises at the start itself with n_iter = 0 and converged = false.
  if (rules.max_iter == 0) {
    return finalise(policy, x, penalty, std::move(current), 0, false, stop);
  }
  NewtonIterate trial;
  // A trial costs a pass over X (Xβ and the deviance); a long line search on many rows
  // asks between trials.
  StopPoller poller(stop);
  // One trial costs about n·(p + 1): with n = 1000 and p = 9, the poller is told of 10,000 units
  // before each shortening.
  const auto trial_work = static_cast<double>(x.rows()) * static_cast<double>(x.cols() + 1);
  for (std::size_t iteration = 0;;) {
    if (stop_requested(stop)) {
      return std::unexpected(interrupted());
    }
    count(work_counters().inner_iterations);
    if (auto stepped = policy.full_step(current, trial); !stepped) {
      return std::unexpected(std::move(stepped.error()));
    }
    bool accepted = false;
    // Trial 0 is the full step and each later trial shortens it. A max_trials of 0 evaluates
    // nothing and counts as a failed search.
    for (std::size_t trials = 0; trials < rules.max_trials; ++trials) {
      if (trials > 0) {
        if (poller.stop_after(trial_work)) {
          return std::unexpected(interrupted());
        }
        policy.shorten_step(current, trial);
      }
      policy.evaluate(trial);
      if (policy.accepts(trial, current, iteration)) {
        accepted = true;
        break;
      }
    }
    // The rules are read through a reference, so an outcome the policy set during this full_step
    // is the one reported. n_iter counts the failed iteration.
    if (!accepted) {
      return finalise(policy, x, penalty, std::move(current), iteration + 1,
                      rules.converged_when_search_fails, stop);
    }
    // Convergence compares the accepted trial with the iterate before it. The swap then makes the
    // trial current and reuses the old storage as the next trial.
    const bool converged = policy.has_converged(trial, current, iteration);
    std::swap(current, trial);
    if (converged) {
      return finalise(policy, x, penalty, std::move(current), iteration + 1, true, stop);
    }
    ++iteration;
    // With max_iter = 1, an accepted but unconverged first step ends here with n_iter = 1 and
    // converged = false.
    if (iteration == rules.max_iter) {
      return finalise(policy, x, penalty, std::move(current), iteration, false, stop);
    }
  }
}

// b is indexed over a's length, so it must be at least as long.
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

Expected<InnerFit> HalvingNewtonPolicy::solve_from_zero(NewtonIterate start) {
  count(work_counters().inner_fits);
  // Any β in start is replaced by zeros, so its η, μ and deviance must already be those of β = 0.
  start.beta = Vector::Zero(data_.x.cols());
  start.objective = start.deviance;  // βᵀS_λβ = 0 at β = 0
  return damped_newton(*this, data_.x, penalty_, std::move(start), data_.stop);
}

void HalvingNewtonPolicy::set_linear_predictor(NewtonIterate& iterate) const {
  design_times_into(data_.x, iterate.beta, iterate.eta);
  add_offset(data_.offset, iterate.eta);
}

void HalvingNewtonPolicy::set_objective(NewtonIterate& iterate) const {
  iterate.objective = iterate.deviance + iterate.beta.dot(penalty_ * iterate.beta);
}

double HalvingNewtonPolicy::working_pearson(const InnerFit& fit, const Vector& eta) {
  return (fit.working_weights.array() * (fit.working_response - eta).array().square()).sum();
}

void HalvingNewtonPolicy::shorten_step(const NewtonIterate& current, NewtonIterate& trial) {
  // trial.beta still holds the last rejected trial, so after k shortenings the step is 2⁻ᵏ of the
  // full one.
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
