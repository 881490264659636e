// ls(φ) of the exponential families and the Gamma scale by Newton's method.
#include "saturated_loglik.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "../internal_fault.hpp"
#include "glm_family.hpp"
#include "guards.hpp"
#include "special_functions.hpp"

namespace krelm {
namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;

double poisson_saturated(const Vector& y) {
  double total = 0.0;
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    // A zero count is skipped, since y·log y − y tends to 0 as y goes to 0 and 0·log 0 would be
    // NaN.
    if (y[i] > 0.0) {
      total += y[i] * std::log(y[i]) - y[i];
    }
  }
  return total;
}

/// Exact 0/1 responses contribute 0; proportions strictly inside contribute their entropy.
double bernoulli_saturated(const Vector& y) {
  double total = 0.0;
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    if (y[i] > 0.0 && y[i] < 1.0) {
      // The clamp keeps both logs finite for a proportion that lies within the floor of 0 or 1.
      const double p = ceiling_at(floor_at(y[i], probability_floor), 1.0 - probability_floor);
      total += p * std::log(p) + (1.0 - p) * std::log(1.0 - p);
    }
  }
  return total;
}

double inverse_gaussian_saturated(const Vector& y, double phi) {
  // The term without y is the same in every row, so it is formed once; y is floored before its
  // log.
  const double normal_term = -0.5 * std::log(two_pi * phi);
  double total = 0.0;
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    total += normal_term - 1.5 * std::log(floor_at(y[i], mean_floor));
  }
  return total;
}

double gamma_saturated(const Vector& y, double phi) {
  // Each row adds −log Γ(1/φ) − log(φ)/φ − 1/φ − log y; at φ = 1 the shape term is 0 − 0 − 1 = −1.
  const double shape_term = -ln_gamma(1.0 / phi) - std::log(phi) / phi - 1.0 / phi;
  double total = 0.0;
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    total += shape_term - std::log(floor_at(y[i], mean_floor));
  }
  return total;
}

}  // namespace

double saturated_loglik(FamilyKind kind, const Vector& y, double phi) {
  switch (kind) {
    case FamilyKind::Poisson:
      return poisson_saturated(y);
    case FamilyKind::Bernoulli:
      return bernoulli_saturated(y);
    case FamilyKind::Gaussian:
    case FamilyKind::QuasiPoisson:
    case FamilyKind::QuasiBinomial:
      // These share the normal saturated term −(n/2)·log(2πφ), which does not depend on y.
      return -(static_cast<double>(y.size()) / 2.0) * std::log(two_pi * phi);
    case FamilyKind::InverseGaussian:
      return inverse_gaussian_saturated(y, phi);
    case FamilyKind::Gamma:
      return gamma_saturated(y, phi);
    case FamilyKind::NegBin:
    case FamilyKind::TDist:
    case FamilyKind::Tweedie:
    case FamilyKind::Ocat:
    case FamilyKind::Elf:
      break;  // their saturated terms need shape parameters: see their own files
  }
  // Reached for the families that break out of the switch and for any kind value the switch does
  // not list.
  internal_fault("saturated_loglik called for family " + std::string(display_name(kind)));
}

double gamma_scale_newton(double phi0, double penalised_deviance, double null_space_dim, double n) {
  constexpr int max_steps = 30;
  constexpr double scale_floor = 1e-8;
  constexpr double flat_derivative = 1e-15;
  constexpr double relative_step_tolerance = 1e-12;
  // f = 0 is ∂V/∂φ = 0 for the Gamma Laplace score.
  const auto stationarity = [&](double phi) {
    // With k = null_space_dim, f(φ) = kφ + 2n(log φ + ψ(1/φ)) + D_p, where D_p is the penalised
    // deviance.
    return null_space_dim * phi + 2.0 * n * (std::log(phi) + digamma(1.0 / phi)) +
           penalised_deviance;
  };
  // The tolerance grows with |D_p| and k, so a large deviance is not asked for an absolute
  // accuracy below its rounding.
  const double tolerance = 1e-10 * (std::abs(penalised_deviance) + null_space_dim + 1.0);
  double phi = phi0;
  for (int step = 0; step < max_steps; ++step) {
    const double f = stationarity(phi);
    if (std::abs(f) < tolerance) {
      break;
    }
    // Uses d/dφ ψ(1/φ) = −ψ′(1/φ)/φ², which gives f′ = k + (2n/φ)(1 − ψ′(1/φ)/φ).
    const double f_prime = null_space_dim + (2.0 * n / phi) * (1.0 - trigamma(1.0 / phi) / phi);
    if (std::abs(f_prime) < flat_derivative) {
      break;
    }
    // Example: from φ = 1, a Newton step to −3 is clamped to 0.1 and a step to 50 is clamped to
    // 10.
    double next = phi - f / f_prime;
    // Damping: at most a factor 10 either way; a NaN step falls to the lower end.
    next = std::isnan(next) ? 0.1 * phi : clamp_keeping_nan(next, 0.1 * phi, 10.0 * phi);
    next = floor_at(next, scale_floor);
    if (next == std::numeric_limits<double>::infinity()) {
      break;
    }
    const double previous = phi;
    phi = next;
    // Stops once a step moves φ by less than a relative 1e-12; otherwise the loop runs at most 30
    // steps.
    if (std::abs(phi - previous) < relative_step_tolerance * previous) {
      break;
    }
  }
  // Every exit, the step limit included, returns φ floored at 1e-8, so the result is positive.
  return floor_at(phi, scale_floor);
}

}  // namespace krelm
