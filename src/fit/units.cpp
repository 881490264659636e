// Working units of a fit (see the header).
#include "units.hpp"

#include <cmath>
#include <utility>

#include "glm_driver.hpp"

namespace krelm {

namespace {

// Data whose spread, centre (in spreads) and mean weight lie within [1/16, 16] are fitted
// as given; outside it the floors start to matter.
constexpr double band = 16.0;

bool outside_band(double value) { return value < 1.0 / band || value > band; }

/// The power of two nearest to `value` when a positive finite `value` lies outside the
/// band, else 1.
double power_of_two_outside_band(double value) {
  if (!(value > 0.0) || !std::isfinite(value) || !outside_band(value)) {
    return 1.0;
  }
  return std::exp2(std::round(std::log2(value)));
}

/// Gaussian: the shift is the mean when the mean lies more than `band` spreads from 0; the
/// scale is the root mean square about the shift.
WorkingUnits gaussian_response_units(const VectorRef& y) {
  WorkingUnits units;
  const double mean = y.mean();
  const double spread = std::sqrt((y.array() - mean).square().mean());
  if (spread > 0.0 && std::abs(mean) > band * spread) {
    units.shift = mean;
  }
  const double working_spread =
      units.shift == 0.0 ? std::sqrt(y.squaredNorm() / static_cast<double>(y.size())) : spread;
  units.response_scale = power_of_two_outside_band(working_spread);
  return units;
}

/// Log link: the scale is the geometric mean of a positive response.
WorkingUnits log_link_response_units(const VectorRef& y) {
  WorkingUnits units;
  if ((y.array() > 0.0).all()) {
    units.response_scale = power_of_two_outside_band(std::exp(y.array().log().mean()));
  }
  return units;
}

/// Maps a working-units fit back to the caller's units. The REML score is the negative
/// (restricted) log-likelihood, so it moves by the log-Jacobian of the change of units.
/// - Identity link (Gaussian): β₀ = shift + c·β'₀, β_j = c·β'_j, V = c²·V', φ = c²·φ';
///   the φ-dependent part (n − M_p)/2·ln φ moves the score by (n − M_p)·ln c.
/// - Log link (Gamma, inverse Gaussian): β₀ = β'₀ + ln c, V unchanged; Gamma's φ is
///   unit-free, the inverse Gaussian's φ = φ'/c (its variance is φ·μ³); each of the n
///   densities carries a Jacobian 1/c, so the score moves by n·ln c.
/// - Weights w = m·w': φ = m·φ', λ = m·λ' (ρ = ρ' + ln m), β and V unchanged; the score
///   moves by n/2·ln m ((n − M_p)/2 from φ, M_p/2 from the Hessian and penalty
///   determinants).
/// Edf and the predictor are unit-free.
void to_caller_units(FamilyKind family, const WorkingUnits& units, std::size_t null_space_dim,
                     FittedGam& fit) {
  const double c = units.response_scale;
  const double m = units.weight_scale;
  const auto n = static_cast<double>(fit.n);
  if (family == FamilyKind::Gaussian) {
    fit.beta *= c;
    fit.beta(0) += units.shift;
    fit.vcov *= c * c;
    fit.scale *= c * c;
    fit.reml_value += (n - static_cast<double>(null_space_dim)) * std::log(c);
  } else {
    fit.beta(0) += std::log(c);
    if (family == FamilyKind::InverseGaussian) {
      fit.scale /= c;
    }
    fit.reml_value += n * std::log(c);
  }
  fit.scale *= m;
  fit.lambda *= m;
  fit.rho.array() += std::log(m);
  fit.reml_value += 0.5 * n * std::log(m);
}

/// The working response: y − shift then / c on the identity link, y / c on the log link.
void to_working_units(const WorkingUnits& units, Vector& y, std::optional<Vector>& weights) {
  y = (y.array() - units.shift) / units.response_scale;
  if (weights) {
    *weights /= units.weight_scale;
  }
}

}  // namespace

WorkingUnits working_units(FamilyKind family, const VectorRef& y,
                           const std::optional<Vector>& weights) {
  const bool gaussian = family == FamilyKind::Gaussian;
  const bool log_link = family == FamilyKind::Gamma || family == FamilyKind::InverseGaussian;
  if ((!gaussian && !log_link) || y.size() == 0 || !y.allFinite()) {
    return {};  // the data checks refuse empty or non-finite data
  }
  WorkingUnits units = gaussian ? gaussian_response_units(y) : log_link_response_units(y);
  // Gamma's score is not invariant under w → m·w (its dispersion enters the likelihood
  // beyond φ/w), so its weights stay as given.
  if (family != FamilyKind::Gamma && weights && weights->allFinite()) {
    const double mean_weight = weights->mean();
    if (mean_weight > 0.0 && outside_band(mean_weight)) {
      units.weight_scale = mean_weight;
    }
  }
  return units;
}

Expected<FittedGam> fit_glm_in_working_units(FamilyKind family, Design design,
                                             std::size_t x_rows, Vector y,
                                             std::optional<Vector> prior_weights,
                                             const IterationHook& between_iterations) {
  const WorkingUnits units = working_units(family, y, prior_weights);
  if (units.shift == 0.0 && units.response_scale == 1.0 && units.weight_scale == 1.0) {
    return fit_glm(family, std::move(design), x_rows, std::move(y), std::move(prior_weights),
                   between_iterations);
  }
  to_working_units(units, y, prior_weights);
  const std::size_t null_space_dim = design.null_space_dim;
  auto fitted = fit_glm(family, std::move(design), x_rows, std::move(y), std::move(prior_weights),
                        between_iterations);
  if (fitted) {
    to_caller_units(family, units, null_space_dim, *fitted);
  }
  return fitted;
}

}  // namespace krelm
