// The Armijo policy of the damped-Newton loop for the ELF family. The line search accepts
// any trial that does not raise the objective by more than an absolute slack; it has no
// sufficient-decrease term, so a step that merely holds the objective still moves β.
//
// The step is the ridged Newton step towards a zero of the gradient, not a solve for a new
// β from the working response: (XᵀWX + S_λ + δI)⁻¹Xᵀ(W∘η + g) would converge to the
// minimiser of the objective plus δ‖β‖², a bias that grows with the coefficients, and on
// data far from unit size it left the line search creeping, each accepted step raising the
// objective by less than the slack, until the iteration cap.
#include "armijo.hpp"

#include <cmath>
#include <utility>

#include "../design/design.hpp"
#include "../family/family.hpp"
#include "../format.hpp"
#include "../linalg.hpp"
#include "../products.hpp"
#include "../work_counters.hpp"
#include "damped_newton.hpp"
#include "offset.hpp"
#include "penalised_solve.hpp"

namespace krelm {

namespace {

Expected<void> check_elf_constants(const ElfConstants& elf) {
  // Written so that a NaN τ passes this test (the iteration then yields NaN values) while
  // a NaN σ or λ fails the next one.
  if (elf.tau <= 0.0 || elf.tau >= 1.0) {
    return std::unexpected(
        invalid_parameter("ELF τ must be in (0, 1); got " + format_float(elf.tau)));
  }
  if (!(elf.sigma > 0.0) || !(elf.lambda > 0.0)) {
    return std::unexpected(
        invalid_parameter("ELF σ and λ must be > 0; got σ=" + format_float(elf.sigma) +
                          " λ=" + format_float(elf.lambda)));
  }
  return {};
}

// η = Xβ + offset.
void linear_predictor_into(const ElfProblem& problem, const Vector& beta, Vector& eta) {
  design_times_into(problem.x, beta, eta);
  add_offset(problem.offset, eta);
}

class ArmijoPolicy final : public NewtonPolicy {
 public:
  ArmijoPolicy(const ElfProblem& problem, const RowMatrix& penalty)
      : problem_(problem),
        penalty_(penalty),
        rules_{.max_iter = problem.max_iter,
               .max_trials = problem.max_halvings,
               .converged_when_search_fails = false,
               .final_ridge_factor = elf_ridge_factor} {}

  [[nodiscard]] const NewtonRules& rules() const override { return rules_; }

  void evaluate(NewtonIterate& iterate) const override {
    linear_predictor_into(problem_, iterate.beta, iterate.eta);
    const ElfConstants& elf = problem_.elf;
    iterate.objective = elf_deviance_sum(problem_.y, iterate.eta, elf, problem_.prior_weights) +
                        iterate.beta.dot(penalty_ * iterate.beta);
  }

  // d = (XᵀWX + S_λ + δI)⁻¹(Xᵀg − S_λβ): −½ times the objective's gradient on the left.
  // The rules' outcome of a failed search is set here, from the decrease dᵀ(Xᵀg − S_λβ)
  // that the quadratic model promises for the full step.
  Expected<void> full_step(const NewtonIterate& current, NewtonIterate& trial) override {
    linear_predictor_into(problem_, current.beta, eta_);
    elf_newton_terms(problem_.y, eta_, problem_.elf, problem_.prior_weights, gradient_, weights_,
                     response_);
    auto gram = weighted_gram(problem_.x, as_span(weights_), problem_.stop);
    if (!gram) {
      return std::unexpected(std::move(gram.error()));
    }
    RowMatrix hessian = *std::move(gram) + penalty_;
    const Vector descent =
        weighted_cross_product(problem_.x, {}, as_span(gradient_)) - penalty_ * current.beta;
    auto factor = ridged_cholesky(std::move(hessian), elf_ridge_factor);
    if (!factor) {
      return std::unexpected(singular_system(std::string(display_name(FamilyKind::Elf)) +
                                             " Cholesky: " + error_message(factor.error())));
    }
    direction_ = descent;
    cholesky_solve_in_place(*factor, direction_);
    const double promised_decrease = direction_.dot(descent);  // NaN: not converged
    rules_.converged_when_search_fails = promised_decrease <= elf_objective_slack;
    step_fraction_ = 1.0;
    trial.beta = current.beta + step_fraction_ * direction_;
    return {};
  }

  void shorten_step(const NewtonIterate& current, NewtonIterate& trial) override {
    step_fraction_ /= 2.0;
    trial.beta = current.beta + step_fraction_ * direction_;
  }

  // A plain non-increase test with an absolute slack, no sufficient-decrease term.
  [[nodiscard]] bool accepts(const NewtonIterate& trial, const NewtonIterate& current,
                             std::size_t /*iteration*/) const override {
    return std::isfinite(trial.objective) &&
           trial.objective <= current.objective + elf_objective_slack;
  }

  // Tested from the first iteration on.
  [[nodiscard]] bool has_converged(const NewtonIterate& accepted, const NewtonIterate& previous,
                                   std::size_t /*iteration*/) const override {
    return largest_abs_change(accepted.beta, previous.beta) < problem_.tol;
  }

  void final_weights(NewtonIterate& iterate, InnerFit& fit) const override {
    linear_predictor_into(problem_, iterate.beta, iterate.eta);
    Vector gradient;
    elf_newton_terms(problem_.y, iterate.eta, problem_.elf, problem_.prior_weights, gradient,
                     fit.working_weights, fit.working_response);
    if (problem_.curvature_bandwidth > problem_.elf.lambda) {
      elf_curvature_weights(problem_.y, iterate.eta, problem_.elf, problem_.curvature_bandwidth,
                            problem_.prior_weights, fit.working_weights);
    }
    const double deviance =
        elf_deviance_sum(problem_.y, iterate.eta, problem_.elf, problem_.prior_weights);
    fit.mu = iterate.eta;  // identity link
    fit.deviance = deviance;
    fit.pearson = deviance;
  }

 private:
  const ElfProblem& problem_;
  const RowMatrix& penalty_;
  NewtonRules rules_;  // converged_when_search_fails: rewritten by every full step, read by
                       // the loop through rules() when the search after it fails
  double step_fraction_ = 1.0;
  Vector direction_;
  Vector eta_;  // reused by every iteration
  Vector gradient_;
  Vector weights_;
  Vector response_;
};

}  // namespace

double elf_objective(const ElfProblem& problem, const RowMatrix& penalty, const Vector& beta) {
  Vector eta;
  linear_predictor_into(problem, beta, eta);
  return elf_deviance_sum(problem.y, eta, problem.elf, problem.prior_weights) +
         beta.dot(penalty * beta);
}

Expected<InnerFit> elf_newton_fit(const ElfProblem& problem, const Vector& rho) {
  if (auto valid = check_elf_constants(problem.elf); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  count(work_counters().inner_fits);
  const RowMatrix penalty = penalty_sum(problem.penalties, rho);
  NewtonIterate start;
  start.beta =
      problem.start_beta != nullptr ? *problem.start_beta : Vector(Vector::Zero(problem.x.cols()));
  start.objective = elf_objective(problem, penalty, start.beta);
  ArmijoPolicy policy(problem, penalty);
  return damped_newton(policy, problem.x, penalty, std::move(start), problem.stop);
}

}  // namespace krelm
