// ELF loss pieces. The logistic and the softplus are evaluated in two branches so that
// neither overflows for any scaled residual u.
#include "elf.hpp"

#include <cmath>
#include <limits>

#include "guards.hpp"
#include "logistic.hpp"
#include "prior_weight.hpp"
#include "special_functions.hpp"

namespace krelm {
namespace {

/// σ and λ of the saturated term are floored here so that its logs stay finite.
constexpr double elf_constant_floor = 1e-12;

/// sp(u) = log(1 + e^u)
double softplus(double u) {
  // For u > 0, log(1 + e^u) = u + log1p(e^−u), so each branch exponentiates a non-positive number.
  // At u = 1000, exp(1000) would overflow, but this branch returns 1000 + log1p(≈0) = 1000.
  if (u > 0.0) {
    return std::log1p(std::exp(-u)) + u;
  }
  return std::log1p(std::exp(u));
}

}  // namespace

double elf_unit_deviance(double y, double eta, const ElfConstants& elf) {
  const double residual = y - eta;
  const double u = residual / elf.lambda;
  const double tau = elf.tau;
  // The last term shifts the minimum over the residual to 0. It is finite only for 0 < τ < 1.
  return (2.0 / elf.sigma) *
         (elf.lambda * softplus(u) - (1.0 - tau) * residual +
          elf.lambda * (tau * std::log(tau) + (1.0 - tau) * std::log(1.0 - tau)));
}

ElfNewtonTerm elf_newton_term(double y, double eta, const ElfConstants& elf) {
  // s runs from 0 to 1, so the gradient runs from (τ − 1)/σ to τ/σ. The weight peaks at s = 0.5,
  // where the residual is 0 and W = 1/(4σλ).
  const double s = logistic((y - eta) / elf.lambda);
  const double gradient = (elf.tau - 1.0 + s) / elf.sigma;
  const double weight = s * (1.0 - s) / (elf.sigma * elf.lambda);
  // Far outside the band s(1 − s) underflows towards 0, and dividing by it would send z far off,
  // so z falls back to η.
  const double response = weight > elf_weight_floor ? eta + gradient / weight : eta;
  return {gradient, weight, response};
}

void elf_newton_terms(const Vector& y, const Vector& eta, const ElfConstants& elf,
                      std::span<const double> prior_weights, Vector& gradient_out,
                      Vector& weights_out, Vector& response_out) {
  const Eigen::Index n = y.size();
  gradient_out.resize(n);
  weights_out.resize(n);
  response_out.resize(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const ElfNewtonTerm term = elf_newton_term(y[i], eta[i], elf);
    // The prior scales g and W alike, so their ratio in z is unchanged.
    const double prior = prior_weight(prior_weights, i);
    gradient_out[i] = prior * term.gradient;
    weights_out[i] = prior * term.weight;
    response_out[i] = term.response;
  }
}

void elf_curvature_weights(const Vector& y, const Vector& eta, const ElfConstants& elf,
                           double bandwidth, std::span<const double> prior_weights,
                           Vector& weights_out) {
  weights_out.resize(y.size());
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    // h replaces λ both inside the logistic and in the denominator. A wider h spreads the weight
    // over more residuals, with a lower peak of 1/(4σh).
    const double s = logistic((y[i] - eta[i]) / bandwidth);
    weights_out[i] = prior_weight(prior_weights, i) * s * (1.0 - s) / (elf.sigma * bandwidth);
  }
}

double elf_deviance_sum(const Vector& y, const Vector& eta, const ElfConstants& elf,
                        std::span<const double> prior_weights) {
  double total = 0.0;
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    const double unit = elf_unit_deviance(y[i], eta[i], elf);
    // The check comes before the prior weight is applied, so a non-finite unit still gives +∞ even
    // when its weight is 0.
    if (!std::isfinite(unit)) {
      return std::numeric_limits<double>::infinity();
    }
    total += prior_weight(prior_weights, i) * unit;
  }
  return total;
}

double elf_saturated_loglik_per_obs(double tau, double sigma, double lambda) {
  // The floors keep a, b and log λ̃ finite. With τ = 0.5 and σ = λ = 1, a = b = 0.5 and ℓ_E = ln
  // 0.5 − 2·lnΓ(0.5) ≈ −0.693 − 1.145 = −1.838.
  const double sigma_floored = floor_at(sigma, elf_constant_floor);
  const double lambda_floored = floor_at(lambda, elf_constant_floor);
  const double a = lambda_floored * tau / sigma_floored;
  const double b = lambda_floored * (1.0 - tau) / sigma_floored;
  return a * std::log(tau) + b * std::log(1.0 - tau) - std::log(lambda_floored) -
         (ln_gamma(a) + ln_gamma(b) - ln_gamma(a + b));
}

}  // namespace krelm
