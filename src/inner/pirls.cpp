// PIRLS as a damped-Newton policy: Fisher-scoring steps through the penalised solve,
// halving towards the previous β on a non-finite or rising penalised deviance,
// convergence on the relative change of the unpenalised deviance.
#include "pirls.hpp"

#include <cmath>
#include <utility>

#include "../design/design.hpp"
#include "../products.hpp"
#include "damped_newton.hpp"
#include "offset.hpp"
#include "penalised_solve.hpp"

namespace krelm {

namespace {

// Supplies the PIRLS pieces of the halving Newton loop. evaluate scores a trial β, full_step
// proposes the next β from the working weights at the current iterate, has_converged compares the
// accepted iterate with the previous one, and final_weights fills the fit at the accepted iterate.
class PirlsPolicy final : public HalvingNewtonPolicy {
 public:
  // The loop may try one full step plus up to max_step_halvings halvings. The final ridge factor
  // equals the one penalised_cholesky_solve adds when it solves for β, where the
  // ordered-categorical policy passes zero.
  PirlsPolicy(const InnerData& data, const PirlsFamily& family, const RowMatrix& penalty,
              const PirlsSettings& settings)
      : HalvingNewtonPolicy(data, penalty,
                            {.max_iter = settings.max_iter,
                             .max_trials = 1 + max_step_halvings,
                             .converged_when_search_fails = false,
                             .final_ridge_factor = solve_ridge_factor}),
        family_(family),
        tol_(settings.tol) {}

  void evaluate(NewtonIterate& iterate) const override {
    set_linear_predictor(iterate);
    inverse_link(family_, iterate.eta, iterate.mu);
    // μ must be set from η before the deviance is taken. terms_finite lets a trial whose deviance
    // terms are not finite be told apart from one that only raises the objective.
    const CheckedDeviance checked =
        checked_deviance(family_, data().y, iterate.eta, iterate.mu, data().prior_weights);
    iterate.deviance = checked.deviance;
    iterate.terms_finite = checked.terms_finite;
    set_objective(iterate);
  }

  // The offset comes off the working response z, so XᵀWz carries only the part of η that Xβ must
  // explain. The result is η = Xβ + o again when the trial is evaluated.
  Expected<void> full_step(const NewtonIterate& current, NewtonIterate& trial) override {
    working_weights_and_response(family_, data().y, current.eta, current.mu, data().prior_weights,
                                 weights_, response_);
    subtract_offset(data().offset, response_);
    auto gram = weighted_gram(data().x, as_span(weights_), data().stop);
    if (!gram) {
      return std::unexpected(std::move(gram.error()));
    }
    const RowMatrix hessian = *std::move(gram) + penalty();
    const Vector rhs = weighted_cross_product(data().x, as_span(weights_), as_span(response_));
    // The unridged Hessian must factor, or the step fails. β comes from the same matrix with
    // 1e-12·max(1, max|A_ii|) added to its diagonal.
    auto solved = penalised_cholesky_solve(hessian, rhs);
    if (!solved) {
      // Only a SingularSystem error is re-worded, to "PIRLS factor: Cholesky failed: …". Any other
      // error passes through unchanged.
      if (const auto* singular = std::get_if<SingularSystem>(&solved.error().value)) {
        return std::unexpected(singular_system("PIRLS factor: " + singular->message));
      }
      return std::unexpected(std::move(solved.error()));
    }
    trial.beta = std::move(solved->beta);
    return {};
  }

  [[nodiscard]] bool has_converged(const NewtonIterate& accepted, const NewtonIterate& previous,
                                   std::size_t iteration) const override {
    // Relative change of the unpenalised deviance. The 1e-30 keeps a zero previous deviance from
    // dividing by zero. Example: previous 100 and accepted 100.00000005 give 5e-10, which is below
    // the default tol 1e-9, so the fit has converged. Iteration 0 is never judged converged.
    return iteration > 0 &&
           std::abs(previous.deviance - accepted.deviance) / (std::abs(previous.deviance) + 1e-30) <
               tol_;
  }

  // Weights and response are recomputed at the accepted η and μ rather than taken from the last
  // step. μ is moved out, so iterate.mu is empty afterwards.
  void final_weights(NewtonIterate& iterate, InnerFit& fit) const override {
    working_weights_and_response(family_, data().y, iterate.eta, iterate.mu, data().prior_weights,
                                 fit.working_weights, fit.working_response);
    fit.pearson = working_pearson(fit, iterate.eta);
    fit.mu = std::move(iterate.mu);
    fit.deviance = iterate.deviance;
  }

 private:
  const PirlsFamily& family_;
  double tol_;
  Vector weights_;  // reused by every iteration
  Vector response_;
};

}  // namespace

// The start needs η, μ and deviance. A caller's η replaces the family's starting value, and its
// deviance is taken unchecked.
Expected<InnerFit> pirls_with_penalty(const InnerData& data, const PirlsFamily& family,
                                      const RowMatrix& penalty, const PirlsSettings& settings,
                                      const Vector* start_eta) {
  NewtonIterate start;
  if (start_eta != nullptr) {
    start.eta = *start_eta;
  } else {
    starting_eta(family, data.y, start.eta);
  }
  inverse_link(family, start.eta, start.mu);
  start.deviance = deviance(family, data.y, start.mu, data.prior_weights);
  PirlsPolicy policy(data, family, penalty, settings);
  return policy.solve_from_zero(std::move(start));
}

// Forms S_λ from the penalties at ρ and hands it to pirls_with_penalty.
Expected<InnerFit> pirls(const InnerData& data, const PirlsFamily& family, const Vector& rho,
                         const PirlsSettings& settings, const Vector* start_eta) {
  return pirls_with_penalty(data, family, penalty_sum(data.penalties, rho), settings, start_eta);
}

}  // namespace krelm
