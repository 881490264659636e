// Working units of a fit (see the header).
#include "units.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "../family/tweedie.hpp"
#include "glm_driver.hpp"
#include "shape_driver.hpp"

namespace krelm {

namespace {

// Data whose spread, centre (in spreads) and mean weight lie within [1/16, 16] are fitted
// as given; outside it the floors start to matter.
constexpr double band = 16.0;
constexpr double log2_band = 4.0;  // band = 2^log2_band
// A unit stays a normal double.
constexpr double smallest_exponent = -1022.0;
constexpr double largest_exponent = 1023.0;

/// The power of two nearest to 2^log2_value when that lies outside the band, else 1. Taking
/// the logarithm lets a caller find the unit of data whose squares or products would leave
/// the range of a double.
double power_of_two_outside_band(double log2_value) {
  if (!std::isfinite(log2_value) || std::abs(log2_value) <= log2_band) {
    return 1.0;
  }
  return std::exp2(std::clamp(std::round(log2_value), smallest_exponent, largest_exponent));
}

/// How a family's response may change units.
enum class ResponseUnits {
  Fixed,     ///< counts, classes and categories: no other units exist
  Location,  ///< identity link: y' = (y − shift)/c
  Scale,     ///< log link on a positive scale: y' = y/c
};

ResponseUnits response_units_of(FamilyKind family) {
  switch (family) {
    case FamilyKind::Gaussian:
    case FamilyKind::TDist:
      return ResponseUnits::Location;
    case FamilyKind::Gamma:
    case FamilyKind::InverseGaussian:
    case FamilyKind::QuasiPoisson:
    case FamilyKind::Tweedie:
      return ResponseUnits::Scale;
    case FamilyKind::Bernoulli:
    case FamilyKind::Poisson:
    case FamilyKind::QuasiBinomial:
    case FamilyKind::NegBin:
    case FamilyKind::Ocat:
    case FamilyKind::Elf:
      break;
  }
  return ResponseUnits::Fixed;
}

/// Whether the weights are relative precisions, var(y_i) = φ·V(μ_i)/w_i (σ²/w_i for the scaled
/// t), whose units the estimated dispersion absorbs: Gaussian, inverse Gaussian, the quasi
/// families, Gamma, Tweedie and the scaled t. These families always fit with weights of mean
/// one, so that w and c·w are the same working data up to rounding and give the same fit:
/// the normalising terms of the Gamma, Tweedie and t scores (lnΓ(1/φ), the Tweedie series,
/// ln σ²) do not carry the weights, so without it w·c would be another model there.
/// Bernoulli, Poisson, negative binomial and ordinal: no scale to absorb them, w·c counts
/// each row c times.
bool weights_scale_into_dispersion(FamilyKind family) {
  switch (family) {
    case FamilyKind::Gaussian:
    case FamilyKind::InverseGaussian:
    case FamilyKind::QuasiPoisson:
    case FamilyKind::QuasiBinomial:
    case FamilyKind::Gamma:
    case FamilyKind::Tweedie:
    case FamilyKind::TDist:
      return true;
    case FamilyKind::Bernoulli:
    case FamilyKind::Poisson:
    case FamilyKind::NegBin:
    case FamilyKind::Ocat:
    case FamilyKind::Elf:
      break;
  }
  return false;
}

/// Weights whose mean is one to rounding keep their own units, bit for bit.
bool mean_is_one(double mean_weight) {
  return std::abs(mean_weight - 1.0) <= 8.0 * std::numeric_limits<double>::epsilon();
}

/// Whether `family` always runs on data of exactly unit size: y' = (y − shift)/spread for
/// the scaled t (the shift as in location_units), y/geometric mean for Tweedie and the
/// inverse Gaussian. Their joint or slow outer searches settle edf only to about 1e-2 (t),
/// 3e-3 (Tweedie) and 1e-5 (inverse Gaussian), so a power-of-two unit, which leaves y·1e4
/// as a different data set (y·1.22…), gives another fit; exact units make y and c·y the
/// same working data up to rounding.
bool fits_in_exact_units(FamilyKind family) {
  return family == FamilyKind::TDist || family == FamilyKind::Tweedie ||
         family == FamilyKind::InverseGaussian;
}

/// Identity link: the response's location units, or their shift and the exact spread.
WorkingUnits location_response_units(const VectorRef& y, bool exact) {
  WorkingUnits units;
  const LocationUnits location = location_units(y);
  units.shift = location.shift;
  units.response_scale = exact ? spread_about_mean(y) : location.scale;
  return units;
}

/// The geometric mean of the positive values, computed in units of the power of two nearest
/// to the largest: the division is exact and the logarithms stay of order one, so that c·y
/// gives c times y's mean to a few ulps at any c.
double geometric_mean_of_positives(const VectorRef& y, const Eigen::Index count) {
  const auto positive = y.array() > 0.0;
  const double unit = std::exp2(std::min(std::round(std::log2(y.maxCoeff())), largest_exponent));
  const double mean_log =
      positive.select((y.array() / unit).log(), 0.0).sum() / static_cast<double>(count);
  const double smallest = std::exp2(smallest_exponent);  // the unit stays a normal double
  return std::max(unit * std::exp(mean_log), smallest);
}

/// Log link: the scale is the geometric mean of the positive responses (zeros are allowed
/// for quasi-Poisson and Tweedie), itself or its nearest power of two outside the band.
WorkingUnits scale_response_units(const VectorRef& y, bool exact) {
  WorkingUnits units;
  const auto positive = y.array() > 0.0;
  const Eigen::Index count = positive.count();
  if (count == 0) {
    return units;
  }
  if (exact) {
    units.response_scale = geometric_mean_of_positives(y, count);
    return units;
  }
  const double log_sum = positive.select(y.array().log(), 0.0).sum();
  units.response_scale =
      power_of_two_outside_band(log_sum / static_cast<double>(count) / std::numbers::ln2);
  return units;
}

/// How a fit in working units moves into the caller's units, for a response
/// y = shift + c·y' (identity link) or c·y' (log link). The scale and λ move by powers of
/// c, kept as exponents: c² or 1/c² of a unit far from one may leave the range of a double
/// where σ² or ρ itself does not.
struct CallerMap {
  double coefficient_factor = 1.0;  ///< of β (and of the standard errors)
  double intercept_shift = 0.0;     ///< added to β₀ after the factor
  double scale_exponent = 0.0;      ///< the scale (φ, or σ² of the scaled t) moves by c^e
  double lambda_exponent = 0.0;     ///< λ moves by c^e, ρ by e·ln c
  double reml_shift = 0.0;          ///< added to the score
};

/// value·2^exponent; exact for an integer exponent (a power-of-two unit) while the result is
/// a normal double.
double times_power_of_two(double value, double exponent) {
  const double whole = std::floor(exponent);
  return std::ldexp(value * std::exp2(exponent - whole), static_cast<int>(whole));
}

/// What the map needs to know of the data beyond the fit.
struct DataCounts {
  double rows = 0.0;
  double null_space_dim = 0.0;
  double positive_rows = 0.0;  ///< rows with y > 0 (Tweedie's zeros carry no density)
};

DataCounts counts_of(const Vector& y, const Design& design) {
  return {static_cast<double>(y.size()), static_cast<double>(design.null_space_dim),
          static_cast<double>((y.array() > 0.0).count())};
}

/// The response's part of the map. The score is a negative (restricted) log-likelihood, so
/// it moves by the log-Jacobian of the change of units; λ moves with what the penalty is
/// weighed against (λ·βᵀSβ against the deviance over the score's φ).
/// - Gaussian: β = shift + c·β' (intercept), c·β' (others); φ = c²·φ', λ unchanged; the
///   φ-dependent part (n − M_p)/2·ln φ moves the score by (n − M_p)·ln c.
/// - Scaled t: β as Gaussian; σ² = c²·σ'²; the deviance is unit-free, so λ = λ'/c²; the
///   score moves by (n − M_p)·ln c (n Jacobians, less M_p from the determinants).
/// - Log link: β₀ = β'₀ + ln c, the rest unit-free; φ and λ move together: Gamma's φ is
///   unit-free; the inverse Gaussian's φ = φ'/c (variance φ·μ³), the score moves by n·ln c;
///   the quasi-Poisson φ = c·φ' (variance φ·μ), its quasi-score moves by n/2·ln c;
///   Tweedie's φ = c^(2−p)·φ' (variance φ·μ^p), its zeros carry no Jacobian, so the score
///   moves by n₊·ln c.
CallerMap response_map(FamilyKind family, const WorkingUnits& units, const FittedGam& fit,
                       const DataCounts& counts) {
  const double c = units.response_scale;
  const double log_c = std::log(c);
  CallerMap map;
  switch (response_units_of(family)) {
    case ResponseUnits::Fixed:
      return map;
    case ResponseUnits::Location:
      map.coefficient_factor = c;
      map.intercept_shift = units.shift;
      map.scale_exponent = 2.0;
      map.lambda_exponent = family == FamilyKind::TDist ? -2.0 : 0.0;
      map.reml_shift = (counts.rows - counts.null_space_dim) * log_c;
      return map;
    case ResponseUnits::Scale:
      map.intercept_shift = log_c;
      break;
  }
  if (family == FamilyKind::Gamma) {
    map.reml_shift = counts.rows * log_c;
  } else if (family == FamilyKind::InverseGaussian) {
    map.scale_exponent = -1.0;
    map.reml_shift = counts.rows * log_c;
  } else if (family == FamilyKind::QuasiPoisson) {
    map.scale_exponent = 1.0;
    map.reml_shift = 0.5 * counts.rows * log_c;
  } else {
    const double power = tweedie_params_from(fit.shape_params(0), fit.shape_params(1)).power;
    map.scale_exponent = 2.0 - power;
    map.reml_shift = counts.positive_rows * log_c;
  }
  map.lambda_exponent = map.scale_exponent;
  return map;
}

/// Maps a working-units fit back to the caller's units. Weights w = m·w': φ = m·φ',
/// λ = m·λ', β and V unchanged; the score moves by n/2·ln m ((n − M_p)/2 from φ, M_p/2
/// from the Hessian and penalty determinants). Edf and the predictor are unit-free.
void to_caller_units(FamilyKind family, const WorkingUnits& units, const DataCounts& counts,
                     FittedGam& fit) {
  const CallerMap map = response_map(family, units, fit, counts);
  const double log2_c = std::log2(units.response_scale);
  fit.beta *= map.coefficient_factor;
  fit.beta(0) += map.intercept_shift;
  fit.vcov *= map.coefficient_factor * map.coefficient_factor;
  fit.scale = times_power_of_two(fit.scale, map.scale_exponent * log2_c);
  for (Eigen::Index j = 0; j < fit.lambda.size(); ++j) {
    fit.lambda(j) = times_power_of_two(fit.lambda(j), map.lambda_exponent * log2_c);
  }
  fit.rho.array() += map.lambda_exponent * log2_c * std::numbers::ln2;
  fit.reml_value += map.reml_shift;
  // σ² is exp(ϑ); Tweedie's φ is too unless it met its floor.
  const bool scale_is_exp_of_shape =
      family == FamilyKind::TDist ||
      (family == FamilyKind::Tweedie && fit.scale == std::exp(fit.shape_params(0)));
  if (family == FamilyKind::TDist || family == FamilyKind::Tweedie) {
    fit.shape_params(0) += map.scale_exponent * log2_c * std::numbers::ln2;  // ln σ² or ln φ
  }
  // Weights w = m·w': the dispersion moves with them, φ = m·φ' (σ² = m·σ'², so the t
  // information w/σ² is unchanged), and λ with what it is weighed against: the deviance over
  // φ (λ = m·λ'), or for the scaled t the unit-free t deviance (λ unchanged).
  const double m = units.weight_scale;
  fit.scale *= m;
  if (family != FamilyKind::TDist) {
    fit.lambda *= m;
    fit.rho.array() += std::log(m);
  }
  if (family == FamilyKind::TDist || family == FamilyKind::Tweedie) {
    fit.shape_params(0) += std::log(m);  // ln σ² or ln φ
  }
  fit.reml_value += 0.5 * counts.rows * std::log(m);
  if (fits_in_exact_units(family)) {
    // A unit that is no power of two moves λ and σ² or φ inexactly: rebuilt from their
    // logarithms they stay exp(ρ) and exp(ϑ) to the last digit, as the caller reads them.
    fit.lambda = fit.rho.array().exp();
    if (scale_is_exp_of_shape) {
      fit.scale = std::exp(fit.shape_params(0));
    }
  }
}

/// The working data: y − shift then / c on the identity link, y / c on the log link; the
/// weights / m. An offset on η moves with the response on the identity link (o / c, so that
/// the intercept still absorbs the shift) and stays as it is on the log link (the intercept
/// absorbs ln c).
void to_working_units(FamilyKind family, const WorkingUnits& units, FitData& data) {
  data.y = (data.y.array() - units.shift) / units.response_scale;
  if (data.weights) {
    *data.weights /= units.weight_scale;
  }
  if (data.offset && response_units_of(family) == ResponseUnits::Location) {
    *data.offset /= units.response_scale;
  }
}

/// The caller's starting σ² (scaled t) or φ (Tweedie, at its starting power) in working
/// units: σ'² = σ²/c², φ' = φ/c^(2−p). They follow the penalties' ρ in ϑ.
void start_in_working_units(FamilyKind family, const WorkingUnits& units, Vector& start) {
  const Eigen::Index log_scale = start.size() - 2;
  const double log_c = std::log(units.response_scale);
  if (family == FamilyKind::TDist) {
    start(log_scale) -= 2.0 * log_c;
  } else if (family == FamilyKind::Tweedie) {
    const double power = tweedie_params_from(start(log_scale), start(log_scale + 1)).power;
    start(log_scale) -= (2.0 - power) * log_c;
  }
}

/// Runs `fit_in(data')` in the units of this y and these weights and maps its result back.
template <class FitIn>
Expected<FittedGam> fit_in_working_units(FamilyKind family, const WorkingUnits& units,
                                         const Design& design, FitData data, FitIn&& fit_in) {
  if (units.are_callers()) {
    return fit_in(std::move(data));
  }
  const DataCounts counts = counts_of(data.y, design);
  to_working_units(family, units, data);
  auto fitted = fit_in(std::move(data));
  if (fitted) {
    to_caller_units(family, units, counts, *fitted);
  }
  return fitted;
}

}  // namespace

double spread_about_mean(const VectorRef& y) {
  const auto deviations = y.array() - y.mean();
  const double largest = deviations.abs().maxCoeff();
  if (!(largest > 0.0) || !std::isfinite(largest)) {
    return 1.0;
  }
  return largest * std::sqrt((deviations / largest).square().mean());
}

LocationUnits location_units(const VectorRef& values) {
  LocationUnits units;
  const double largest = values.cwiseAbs().maxCoeff();
  if (!(largest > 0.0)) {
    return units;
  }
  // Computed in units of the power of two nearest to max|v|: the division is exact, so the
  // numbers are those of the values themselves, but their squares stay finite near the ends
  // of the double range.
  const double log2_unit = std::round(std::log2(largest));
  const double unit = std::exp2(log2_unit);
  const auto in_unit = values.array() / unit;
  const double mean = in_unit.mean();
  const double spread = std::sqrt((in_unit - mean).square().mean());
  if (spread > 0.0 && std::abs(mean) > band * spread) {
    units.shift = mean * unit;
  }
  const double working_spread = units.shift == 0.0 ? std::sqrt(in_unit.square().mean()) : spread;
  units.scale = power_of_two_outside_band(std::log2(working_spread) + log2_unit);
  return units;
}

WorkingUnits working_units(FamilyKind family, const VectorRef& y,
                           const std::optional<Vector>& weights) {
  if (y.size() == 0 || !y.allFinite()) {
    return {};  // the data checks refuse empty or non-finite data
  }
  WorkingUnits units;
  const bool exact = fits_in_exact_units(family);
  switch (response_units_of(family)) {
    case ResponseUnits::Location:
      units = location_response_units(y, exact);
      break;
    case ResponseUnits::Scale:
      if (y.minCoeff() < 0.0) {
        return {};  // refused by the data checks, which name the caller's own value
      }
      units = scale_response_units(y, exact);
      break;
    case ResponseUnits::Fixed:
      break;
  }
  // Invalid weights are left as they are, for the checks to name the caller's own value.
  if (weights_scale_into_dispersion(family) && weights && weights->allFinite() &&
      (weights->array() >= 0.0).all()) {
    const double mean_weight = weights->mean();
    if (mean_weight > 0.0 && std::isfinite(mean_weight) && !mean_is_one(mean_weight)) {
      units.weight_scale = mean_weight;
    }
  }
  return units;
}

Expected<FittedGam> fit_glm_in_working_units(FamilyKind family, Design design, FitData data,
                                             const IterationHook& between_iterations) {
  const WorkingUnits units = working_units(family, data.y, data.weights);
  return fit_in_working_units(family, units, design, std::move(data), [&](FitData working) {
    return fit_glm(family, std::move(design), std::move(working), between_iterations);
  });
}

Expected<FittedGam> fit_shape_aware_in_working_units(FamilyKind family, Design design, FitData data,
                                                     Vector start, StartScale start_scale,
                                                     const IterationHook& between_iterations) {
  const WorkingUnits units = working_units(family, data.y, data.weights);
  if (start_scale == StartScale::Callers && !units.are_callers()) {
    start_in_working_units(family, units, start);
  }
  return fit_in_working_units(family, units, design, std::move(data), [&](FitData working) {
    return fit_shape_aware(family, std::move(design), std::move(working), start,
                           between_iterations);
  });
}

}  // namespace krelm
