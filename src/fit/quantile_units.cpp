// Working units of a quantile fit (see the header).
#include "quantile_units.hpp"

#include <cmath>

namespace krelm {

WorkingUnits quantile_working_units(const VectorRef& y) {
  // The shift of a Gaussian response: a location the intercept absorbs, taken only when the
  // mean lies far from 0 in spreads, where it saves the digits of the residuals.
  WorkingUnits units = working_units(FamilyKind::Gaussian, y, std::nullopt);
  if (y.size() == 0 || !y.allFinite()) {
    return units;
  }
  // The scale is the spread itself, not the nearest power of two: the outer search starts at
  // ρ = 0 and stops within its tolerance, so only data of exactly unit spread make its path,
  // and with it the fit, the same in every unit. A constant response stays as it is.
  units.response_scale = spread_about_mean(y);
  return units;
}

void quantile_to_working_units(const WorkingUnits& units, Vector& y, std::optional<Vector>& offset,
                               double& sigma, double& lambda) {
  const double c = units.response_scale;
  y = (y.array() - units.shift) / c;
  if (offset) {
    *offset /= c;
  }
  if (sigma > 0.0) {
    sigma /= c;
  }
  if (lambda > 0.0) {
    lambda /= c;
  }
}

void quantile_to_caller_units(const WorkingUnits& units, std::size_t null_space_dim,
                              FittedGam& fit) {
  const double c = units.response_scale;
  fit.beta *= c;
  fit.beta(0) += units.shift;
  fit.rho.array() -= 2.0 * std::log(c);
  fit.lambda = fit.rho.unaryExpr([](double r) { return std::exp(r); });
  fit.scale *= c;
  fit.vcov *= c * c;
  fit.reml_value +=
      (static_cast<double>(fit.n) - static_cast<double>(null_space_dim)) * std::log(c);
}

}  // namespace krelm
