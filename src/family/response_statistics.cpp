// Unit deviances and log-likelihoods of a fitted family (see the header).
#include "response_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace krelm {

namespace {

// NaN marks a quantity the family does not define, so callers can tell it apart from a computed
// value.
constexpr double not_defined = std::numeric_limits<double>::quiet_NaN();

// x·log(y), zero where x is zero (a count of zero at a zero probability).
double x_log_y(double x, double y) { return x == 0.0 ? 0.0 : x * std::log(y); }

// lgamma(count + 1) is log(count!) and also takes fractional counts, such as binomial successes
// w·y that are not whole.
double log_factorial(double count) { return std::lgamma(count + 1.0); }

// Divides the weighted sum of squared residuals by the row count n, not by the sum of weights;
// with no rows the quotient is 0/0, a NaN.
double maximum_likelihood_variance(const VectorRef& y, const VectorRef& mu,
                                   const VectorRef& weights) {
  double weighted_squares = 0.0;
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    weighted_squares += weights[i] * (y[i] - mu[i]) * (y[i] - mu[i]);
  }
  return weighted_squares / static_cast<double>(y.size());
}

// A weight w scales the row's precision, so the row variance is σ²/w: w = 4 and σ² = 2 give a row
// variance of 0.5.
double gaussian_loglik(const VectorRef& y, const VectorRef& mu, const VectorRef& weights,
                       double variance) {
  double total = 0.0;
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    // log N(y; μ, σ²/w)
    const double row_variance = variance / weights[i];
    const double residual = y[i] - mu[i];
    total += -0.5 * std::log(2.0 * std::numbers::pi * row_variance) -
             residual * residual / (2.0 * row_variance);
  }
  return total;
}

// The binomial with w_i trials and w_i·y_i successes.
double binomial_loglik(const VectorRef& y, const VectorRef& mu, const VectorRef& weights) {
  double total = 0.0;
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    // The clamp keeps log(m) and log(1 − m) finite when a fitted probability reaches 0 or 1.
    const double m = std::clamp(mu[i], probability_floor, probability_ceiling);
    const double trials = weights[i];
    // Example: w = 3 and y = 2/3 give 2 successes and 1 failure, and the three factorial terms
    // give log 3, the log of the binomial coefficient.
    const double successes = trials * y[i];
    total += log_factorial(trials) - log_factorial(successes) - log_factorial(trials - successes) +
             x_log_y(successes, m) + x_log_y(trials - successes, 1.0 - m);
  }
  return total;
}

double poisson_loglik(const VectorRef& y, const VectorRef& mu, const VectorRef& weights) {
  double total = 0.0;
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    // The floor keeps log(m) finite for a zero mean; for y = 0 the row adds −w·m, since x_log_y
    // returns 0 and log 0! is 0.
    const double m = std::max(mu[i], mean_floor);
    total += weights[i] * (x_log_y(y[i], m) - m - log_factorial(y[i]));
  }
  return total;
}

// Shape a_i = w_i/φ and mean μ_i: log f = (a − 1)·log y − y·a/μ − log Γ(a) − a·log(μ/a).
double gamma_loglik(const VectorRef& y, const VectorRef& mu, const VectorRef& weights,
                    double scale) {
  double total = 0.0;
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    // Shape w/φ and unit scale μ/shape keep the row mean at μ: w = 1 and φ = 0.5 give shape 2 and
    // unit scale μ/2.
    const double shape = weights[i] / scale;
    const double unit_scale = mu[i] / shape;
    total += (shape - 1.0) * std::log(y[i]) - y[i] / unit_scale - std::lgamma(shape) -
             shape * std::log(unit_scale);
  }
  return total;
}

double inverse_gaussian_loglik(const VectorRef& y, const VectorRef& mu, const VectorRef& weights,
                               double scale) {
  double total = 0.0;
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    // The row dispersion is φ/w; y enters log(y³) and a divisor without a floor, so each y must be
    // positive.
    const double dispersion = scale / weights[i];
    const double residual = y[i] - mu[i];
    total += -0.5 * std::log(2.0 * std::numbers::pi * dispersion * y[i] * y[i] * y[i]) -
             residual * residual / (2.0 * dispersion * y[i] * mu[i] * mu[i]);
  }
  return total;
}

// With p = θ/(θ + μ): log f = log Γ(y + θ) − log Γ(θ) − log y! + θ·log p + y·log(1 − p).
double negbin_loglik(const VectorRef& y, const VectorRef& mu, const VectorRef& weights,
                     double theta) {
  double total = 0.0;
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    // log1p(−p) is log(μ/(θ + μ)) taken without forming 1 − p; a zero count skips that term, since
    // it contributes nothing.
    const double m = std::max(mu[i], mean_floor);
    const double p = theta / (theta + m);
    total += weights[i] * (std::lgamma(y[i] + theta) - std::lgamma(theta) - log_factorial(y[i]) +
                           theta * std::log(p) + (y[i] == 0.0 ? 0.0 : y[i] * std::log1p(-p)));
  }
  return total;
}

// The t with ν degrees of freedom, location μ and scale σ.
double tdist_loglik(const VectorRef& y, const VectorRef& mu, const VectorRef& weights, double nu,
                    double sigma2) {
  const double sigma = std::sqrt(sigma2);
  // The normalising constant depends only on ν and σ, so it is formed once outside the row loop.
  const double constant = std::lgamma(0.5 * (nu + 1.0)) - std::lgamma(0.5 * nu) -
                          0.5 * std::log(nu * std::numbers::pi) - std::log(sigma);
  double total = 0.0;
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    const double z = (y[i] - mu[i]) / sigma;
    total += weights[i] * (constant - 0.5 * (nu + 1.0) * std::log1p(z * z / nu));
  }
  return total;
}

}  // namespace

bool has_mean_deviance(FamilyKind kind) {
  switch (kind) {
    case FamilyKind::Gaussian:
    case FamilyKind::Bernoulli:
    case FamilyKind::Poisson:
    case FamilyKind::QuasiPoisson:
    case FamilyKind::QuasiBinomial:
    case FamilyKind::Gamma:
    case FamilyKind::InverseGaussian:
    case FamilyKind::NegBin:
    case FamilyKind::Tweedie:
      return true;
    case FamilyKind::TDist:
    case FamilyKind::Ocat:
    case FamilyKind::Elf:
      return false;
  }
  // Reached only by a kind value that the switch does not list.
  return false;
}

Vector unit_deviances(const PirlsFamily& family, const VectorRef& y, const VectorRef& mu) {
  // The vector starts filled with NaN, so a family without a mean deviance gets NaN in every row
  // and unit_deviance is never called for it.
  Vector units = Vector::Constant(y.size(), not_defined);
  if (!has_mean_deviance(family.kind)) {
    return units;
  }
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    units[i] = unit_deviance(family, y[i], mu[i]);
  }
  return units;
}

double log_likelihood(const PirlsFamily& family, const VectorRef& y, const VectorRef& mu,
                      const VectorRef& weights, double scale,
                      std::optional<double> gaussian_variance) {
  // Only the Gamma and inverse Gaussian read `scale`; the negative binomial and the t take their
  // shape parameters from the family.
  switch (family.kind) {
    case FamilyKind::Gaussian:
      // Without a given variance, the variance is estimated from these rows alone, so sums over
      // subsets of rows would each use a different σ².
      return gaussian_loglik(
          y, mu, weights, gaussian_variance.value_or(maximum_likelihood_variance(y, mu, weights)));
    case FamilyKind::Bernoulli:
      // Here each prior weight is a trial count, and the response y is the proportion of those
      // trials that succeeded.
      return binomial_loglik(y, mu, weights);
    case FamilyKind::Poisson:
      return poisson_loglik(y, mu, weights);
    case FamilyKind::Gamma:
      return gamma_loglik(y, mu, weights, scale);
    case FamilyKind::InverseGaussian:
      return inverse_gaussian_loglik(y, mu, weights, scale);
    case FamilyKind::NegBin:
      return negbin_loglik(y, mu, weights, family.theta);
    case FamilyKind::TDist:
      return tdist_loglik(y, mu, weights, family.nu, family.sigma2);
    case FamilyKind::QuasiPoisson:
    case FamilyKind::QuasiBinomial:
    case FamilyKind::Tweedie:
    case FamilyKind::Ocat:
    case FamilyKind::Elf:
      // These return NaN: the quasi families and Tweedie have a mean deviance but no likelihood
      // here, and the last two have neither.
      return not_defined;
  }
  return not_defined;
}

}  // namespace krelm
