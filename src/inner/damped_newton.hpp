// The one damped-Newton loop of the iterative inner solvers (PIRLS, the ordered-categorical
// Newton solver and the Armijo solver). A solver supplies a policy: how an iterate is
// scored, how the full Newton step and its shortenings are formed, when a trial is
// accepted and when the iteration has converged, and the working weights of its
// finalisation. Its caps and slacks are the policy's data; the loop, its bookkeeping and
// the finalisation live here.
#pragma once

#include <cstddef>

#include "../error.hpp"
#include "../matrix.hpp"
#include "../stop_request.hpp"
#include "inner_data.hpp"
#include "inner_fit.hpp"

namespace krelm {

/// One point of the iteration. Solvers with the identity link leave `mu` empty.
struct NewtonIterate {
  Vector beta;
  Vector eta;
  Vector mu;
  double deviance = 0.0;
  double objective = 0.0;    ///< the penalised objective the line search compares
  bool terms_finite = true;  ///< every per-observation term of the objective is finite
};

/// The caps and outcomes that differ between solvers, as data.
struct NewtonRules {
  std::size_t max_iter = 50;
  std::size_t max_trials = 101;  ///< the full step and its shortenings, per iteration
  /// What a line search whose every trial is rejected reports (the previous iterate is kept).
  bool converged_when_search_fails = false;
  /// Ridge δ = factor·max(1, max_j |H_jj|) of the final factor; 0 adds none.
  double final_ridge_factor = 0.0;
};

class NewtonPolicy {
 public:
  NewtonPolicy() = default;
  NewtonPolicy(const NewtonPolicy&) = delete;
  NewtonPolicy& operator=(const NewtonPolicy&) = delete;
  NewtonPolicy(NewtonPolicy&&) = delete;
  NewtonPolicy& operator=(NewtonPolicy&&) = delete;
  virtual ~NewtonPolicy() = default;

  [[nodiscard]] virtual const NewtonRules& rules() const = 0;
  /// Sets η (and μ), the deviance, the objective and `terms_finite` for `iterate.beta`.
  virtual void evaluate(NewtonIterate& iterate) const = 0;
  /// Writes the full Newton step from `current` into `trial.beta`. Error: the solver's
  /// factorisation failure.
  [[nodiscard]] virtual Expected<void> full_step(const NewtonIterate& current,
                                                 NewtonIterate& trial) = 0;
  /// Shortens the trial step towards `current`.
  virtual void shorten_step(const NewtonIterate& current, NewtonIterate& trial) = 0;
  [[nodiscard]] virtual bool accepts(const NewtonIterate& trial, const NewtonIterate& current,
                                     std::size_t iteration) const = 0;
  [[nodiscard]] virtual bool has_converged(const NewtonIterate& accepted,
                                           const NewtonIterate& previous,
                                           std::size_t iteration) const = 0;
  /// Prepares the final iterate and fills `fit.working_weights`, `fit.working_response`,
  /// `fit.mu`, `fit.deviance` and `fit.pearson` at it.
  virtual void final_weights(NewtonIterate& iterate, InnerFit& fit) const = 0;
};

/// Runs the damped Newton iteration from `start` (its β, η, μ, deviance and objective set)
/// and finalises at the last accepted iterate: L of XᵀWX + S_λ (+ the rules' ridge).
/// Reaching the iteration cap returns converged = false. `stop` is asked before every
/// iteration. Errors: the policy's step errors; SingularSystem "Cholesky failed: {lapack
/// text}" from the final factorisation; Interrupted.
[[nodiscard]] Expected<InnerFit> damped_newton(NewtonPolicy& policy, const RowMatrix& x,
                                               const RowMatrix& penalty, NewtonIterate start,
                                               const IterationHook* stop);

/// max_i |a_i − b_i|, NaN differences ignored.
[[nodiscard]] double largest_abs_change(const Vector& a, const Vector& b);

/// What PIRLS and the ordinal solver share: their data, S_λ and rules, the start at β = 0,
/// the penalised objective, and the line search that halves towards the previous β.
class HalvingNewtonPolicy : public NewtonPolicy {
 public:
  /// `data` and `penalty` must outlive the policy.
  HalvingNewtonPolicy(const InnerData& data, const RowMatrix& penalty, const NewtonRules& rules)
      : data_(data), penalty_(penalty), rules_(rules) {}

  [[nodiscard]] const NewtonRules& rules() const final { return rules_; }
  /// β_trial = (β_current + β_trial)/2.
  void shorten_step(const NewtonIterate& current, NewtonIterate& trial) final;
  /// Every term finite and, after the first iteration, an objective no higher than the
  /// previous one plus (|P_old| + 0.1)·10·√ε, so a rise within rounding is not taken for
  /// divergence.
  [[nodiscard]] bool accepts(const NewtonIterate& trial, const NewtonIterate& current,
                             std::size_t iteration) const final;

  /// Runs the loop from β = 0 at `start` (its η, μ and deviance set), counted as one inner
  /// fit. Errors: those of `damped_newton`.
  [[nodiscard]] Expected<InnerFit> solve_from_zero(NewtonIterate start);

 protected:
  /// η = Xβ + offset for the iterate's β.
  void set_linear_predictor(NewtonIterate& iterate) const;
  /// The penalised objective D + βᵀS_λβ, once the deviance is set.
  void set_objective(NewtonIterate& iterate) const;
  /// Pearson statistic Σ W_i·(z_i − η_i)² of the finalised working weights and response.
  static double working_pearson(const InnerFit& fit, const Vector& eta);

  [[nodiscard]] const InnerData& data() const { return data_; }
  [[nodiscard]] const RowMatrix& penalty() const { return penalty_; }

 private:
  const InnerData& data_;
  const RowMatrix& penalty_;
  NewtonRules rules_;
};

}  // namespace krelm
