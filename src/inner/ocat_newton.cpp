// The ordered-categorical Newton policy of the damped-Newton loop. Unlike PIRLS the
// penalised Hessian gets no ridge, a failed factorisation is not re-wrapped, and
// convergence is judged on the largest change of η.
#include "ocat_newton.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "../design/design.hpp"
#include "../family/ocat.hpp"
#include "../family/prior_weight.hpp"
#include "../linalg.hpp"
#include "../products.hpp"
#include "damped_newton.hpp"
#include "offset.hpp"
#include "penalised_solve.hpp"

namespace krelm {

namespace {

/// Most step halvings per iteration before the previous iterate is kept.
constexpr std::size_t max_newton_halvings = 100;

/// W_i = max(½·w_i·h_i, 1e-12) and z_i = η_i − g_i/max(h_i, 1e-12): the Newton step of
/// D + βᵀS_λβ written as a weighted least-squares problem (halved, as S_λ enters once).
void newton_weights_and_response(const InnerData& data, const Vector& cut_points, const Vector& eta,
                                 Vector& first, Vector& second, Vector& weights_out,
                                 Vector& response_out) {
  ocat_eta_derivatives(data.y, eta, cut_points, first, second);
  const auto& prior = data.prior_weights;
  weights_out.resize(eta.size());
  response_out.resize(eta.size());
  for (Eigen::Index i = 0; i < eta.size(); ++i) {
    const double weight = 0.5 * prior_weight(prior, i) * second[i];
    // Written so that a NaN weight falls to the floor.
    weights_out[i] = weight > ocat_curvature_floor ? weight : ocat_curvature_floor;
    const double curvature = second[i] > ocat_curvature_floor ? second[i] : ocat_curvature_floor;
    response_out[i] = eta[i] - first[i] / curvature;
  }
}

class OcatPolicy final : public HalvingNewtonPolicy {
 public:
  OcatPolicy(const InnerData& data, const Vector& cut_points, const RowMatrix& penalty,
             const OcatNewtonSettings& settings)
      : HalvingNewtonPolicy(data, penalty,
                            {.max_iter = settings.max_iter,
                             .max_trials = 1 + max_newton_halvings,
                             .converged_when_search_fails = false,
                             .final_ridge_factor = 0.0}),
        cut_points_(cut_points),
        tol_(settings.tol) {}

  void evaluate(NewtonIterate& iterate) const override {
    set_linear_predictor(iterate);
    iterate.deviance = ocat_deviance(data().y, iterate.eta, data().prior_weights, cut_points_);
    set_objective(iterate);
    iterate.terms_finite = iterate.eta.array().isFinite().all();
  }

  // β_new = A⁻¹XᵀWz by forward and back substitution with L of A = XᵀWX + S_λ, unridged.
  Expected<void> full_step(const NewtonIterate& current, NewtonIterate& trial) override {
    newton_weights_and_response(data(), cut_points_, current.eta, first_, second_, weights_,
                                response_);
    subtract_offset(data().offset, response_);
    auto gram = weighted_gram(data().x, as_span(weights_), data().stop);
    if (!gram) {
      return std::unexpected(std::move(gram.error()));
    }
    auto lower = factor_cholesky(*std::move(gram) + penalty());
    if (!lower) {
      return std::unexpected(cholesky_failed(lower.error()));
    }
    trial.beta = weighted_cross_product(data().x, as_span(weights_), as_span(response_));
    cholesky_solve_in_place(*lower, trial.beta);
    return {};
  }

  [[nodiscard]] bool has_converged(const NewtonIterate& accepted, const NewtonIterate& previous,
                                   std::size_t iteration) const override {
    return iteration > 0 && largest_abs_change(accepted.eta, previous.eta) < tol_;
  }

  void final_weights(NewtonIterate& iterate, InnerFit& fit) const override {
    Vector first;
    Vector second;
    newton_weights_and_response(data(), cut_points_, iterate.eta, first, second,
                                fit.working_weights, fit.working_response);
    fit.pearson = working_pearson(fit, iterate.eta);
    fit.mu = iterate.eta;  // identity link: the latent mean is η itself
    fit.deviance = iterate.deviance;
  }

 private:
  const Vector& cut_points_;
  double tol_;
  Vector first_;  // reused by every iteration
  Vector second_;
  Vector weights_;
  Vector response_;
};

}  // namespace

Vector ocat_starting_eta(const Vector& y, const Vector& cut_points) {
  const auto n_cats = static_cast<std::size_t>(cut_points.size() - 1);
  const auto last = static_cast<Eigen::Index>(n_cats);
  Vector eta(y.size());
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    const auto k = static_cast<Eigen::Index>(ocat_category(y[i], n_cats));
    const double lower = k == 1 ? -2.0 : cut_points[k - 1];
    const double upper = k == last ? cut_points[last - 1] + 1.0 : cut_points[k];
    eta[i] = (lower + upper) / 2.0;
  }
  return eta;
}

Expected<InnerFit> ocat_newton_fit(const InnerData& data, std::size_t n_cats,
                                   const std::vector<double>& thresholds, const Vector& rho,
                                   const OcatNewtonSettings& settings, const Vector* start_eta) {
  const RowMatrix penalty = penalty_sum(data.penalties, rho);
  const Vector cut_points = ocat_cut_points(n_cats, thresholds);
  NewtonIterate start;
  start.eta = start_eta != nullptr ? *start_eta : ocat_starting_eta(data.y, cut_points);
  start.deviance = ocat_deviance(data.y, start.eta, data.prior_weights, cut_points);
  OcatPolicy policy(data, cut_points, penalty, settings);
  return policy.solve_from_zero(std::move(start));
}

}  // namespace krelm
