// What a fitted family says of a response at given means: the unit deviances and the
// log-likelihood, for the statistics and residuals reported beside a fit. The deviance is the
// one the fit minimises (glm_family); the likelihoods are the families' own densities.
#pragma once

#include <optional>

#include "../matrix.hpp"
#include "family.hpp"
#include "glm_family.hpp"

namespace krelm {

/// Whether the family has a deviance of its mean: not the scaled t (whose fit has a scale of
/// its own), the ordered categorical or the quantile family.
[[nodiscard]] bool has_mean_deviance(FamilyKind kind);

/// d(y_i, μ_i) with the fit's guards (means floored at 1e-300, probabilities held in
/// [1e-15, 1 − 1e-15]); NaN throughout for a family without a mean deviance. Needs
/// y.size() == mu.size().
[[nodiscard]] Vector unit_deviances(const PirlsFamily& family, const VectorRef& y,
                                    const VectorRef& mu);

/// Σ_i log f(y_i; μ_i) at the fitted means, with prior weights w (binomial trials; Gaussian,
/// Gamma and inverse Gaussian precision weights; the other families' case weights) and the
/// fitted scale φ (Gamma, inverse Gaussian). The Gaussian uses `gaussian_variance` when given
/// (that of all rows, when a sum over sets of rows is wanted), else the maximum-likelihood
/// variance Σw(y − μ)²/n of these rows. NaN for the quasi families, Tweedie, the ordered
/// categorical and the quantile family, which have no likelihood here. Needs equal lengths.
[[nodiscard]] double log_likelihood(const PirlsFamily& family, const VectorRef& y,
                                    const VectorRef& mu, const VectorRef& weights, double scale,
                                    std::optional<double> gaussian_variance = std::nullopt);

}  // namespace krelm
