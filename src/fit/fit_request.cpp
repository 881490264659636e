// The fit request (see the header). The order of the checks is the order users see their
// messages in: family name, family parameters, design name, design, data, then the fit.
#include "fit_request.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "../design/single_smooth_designs.hpp"
#include "../family/family.hpp"
#include "../format.hpp"
#include "../internal_fault.hpp"
#include "data_checks.hpp"
#include "fast/fast_driver.hpp"
#include "glm_driver.hpp"
#include "ocat_driver.hpp"
#include "quantile.hpp"
#include "shape_driver.hpp"

namespace krelm {

namespace {

Expected<FamilyKind> match_family(const std::string& name) {
  if (const auto kind = family_named(name)) {
    return *kind;
  }
  return std::unexpected(invalid_parameter(
      "unknown family " + name +
      "; supported: gaussian, bernoulli, poisson, quasipoisson, quasibinomial, gamma, "
      "inverse_gaussian, negbin, tdist, tweedie, ocat, elf"));
}

/// The exponential family an additive fit accepts under `name`; every other name, known to
/// `fit` or not, is directed back to the single-smooth entry.
Expected<FamilyKind> match_additive_family(const std::string& name) {
  if (const auto kind = family_named(name); kind && traits_of(*kind).driver == FitDriver::Glm) {
    return *kind;
  }
  return std::unexpected(invalid_parameter(
      "fit_additive: family " + name +
      " is shape-managed and restricted to single-smooth in 94b; use krelm.fit(family=" + name +
      ", …) or wait for multi-smooth shape-aware support. Supported additive families: "
      "gaussian, bernoulli/binomial, poisson, quasipoisson, quasibinomial, gamma, "
      "inverse_gaussian"));
}

/// NegBin, TDist or Tweedie with the caller's starting parameters, checked as far as the
/// design does not matter: a θ ≤ 0 and a p outside (1, 2) (a NaN p too; a NaN θ is refused
/// with the data checks).
Expected<Family> shape_start_family(FamilyKind kind, const FamilyParameters& parameters) {
  Family family;
  family.kind = kind;
  family.theta = parameters.theta.value_or(2.0);
  family.nu = parameters.nu.value_or(5.0);
  family.sigma2 = parameters.sigma2.value_or(1.0);
  family.power = parameters.tweedie_p.value_or(1.5);
  family.phi = parameters.tweedie_phi.value_or(1.0);
  if (kind == FamilyKind::NegBin && family.theta <= 0.0) {
    return std::unexpected(
        invalid_parameter("negbin theta must be > 0; got theta=" + format_float(family.theta)));
  }
  if (kind == FamilyKind::Tweedie && !(family.power > 1.0 && family.power < 2.0)) {
    return std::unexpected(invalid_parameter("tweedie p must be in (1, 2); got tweedie_p=" +
                                             format_float(family.power)));
  }
  return family;
}

/// Ocat with R = r categories and R − 2 thresholds at 0.
Expected<Family> ocat_start_family(const FamilyParameters& parameters) {
  if (!parameters.r) {
    return std::unexpected(
        invalid_parameter("family='ocat' requires r=K (number of ordered categories, K >= 3)"));
  }
  if (*parameters.r < 3) {
    return std::unexpected(
        invalid_parameter("ocat requires r >= 3, got r=" + std::to_string(*parameters.r)));
  }
  Family family;
  family.kind = FamilyKind::Ocat;
  family.n_cats = static_cast<std::size_t>(*parameters.r);
  family.thresholds.assign(family.n_cats - 2, 0.0);
  return family;
}

/// ELF with τ in (0, 1) and σ, λ finite and ≥ 0; 0 asks the driver to choose the value, a
/// negative or non-finite one is a mistake rather than a request for tuning.
Expected<Family> elf_family(const FamilyParameters& parameters) {
  Family family;
  family.kind = FamilyKind::Elf;
  family.tau = parameters.tau.value_or(0.5);
  family.elf_sigma = parameters.elf_sigma.value_or(0.0);
  family.elf_lambda = parameters.elf_lambda.value_or(0.0);
  if (!(family.tau > 0.0 && family.tau < 1.0)) {  // a NaN τ fails too
    return std::unexpected(invalid_parameter("elf/quantile tau must be in (0, 1); got tau=" +
                                             format_float(family.tau)));
  }
  for (const auto& [name, value] : {std::pair{"elf_sigma", family.elf_sigma},
                                    std::pair{"elf_lambda", family.elf_lambda}}) {
    if (!(std::isfinite(value) && value >= 0.0)) {
      return std::unexpected(invalid_parameter(std::string("elf/quantile ") + name +
                                               " must be finite and >= 0; got " + name + "=" +
                                               format_float(value)));
    }
  }
  return family;
}

/// The fast method serves the exponential families only; the default method serves all.
Expected<void> check_method_serves(FamilyKind kind, const FitRequest& request,
                                   std::string_view entry) {
  if (request.method == FitMethod::Default || traits_of(kind).driver == FitDriver::Glm) {
    return {};
  }
  return std::unexpected(invalid_parameter(
      std::string(entry) +
      ": method='fast' supports gaussian, bernoulli/binomial, poisson, quasipoisson, "
      "quasibinomial, gamma and inverse_gaussian; got family " +
      request.family_name));
}

/// An exponential-family fit of a built design by the requested method.
Expected<FittedGam> fit_glm_design(FamilyKind kind, Design design, FitRequest&& request,
                                   const IterationHook& between_iterations) {
  const auto x_rows = static_cast<std::size_t>(request.x.rows());
  switch (request.method) {
    case FitMethod::Default:
      return fit_glm(kind, std::move(design), x_rows, std::move(request.y),
                     std::move(request.weights), between_iterations, std::move(request.offset));
    case FitMethod::Fast:
      return fit_fast_in_memory(kind, std::move(design), x_rows, std::move(request.y),
                                std::move(request.weights), between_iterations,
                                std::move(request.offset));
  }
  internal_fault("fit_request: fit method out of range");
}

/// The named single-smooth design, then the driver's data checks that need it.
template <class CheckData>
Expected<Design> checked_single_smooth_design(const FitRequest& request,
                                              const SingleSmoothSpec& smooth,
                                              CheckData&& check_data) {
  auto design = build_single_smooth_design(smooth.design, request.x, smooth.k);
  if (!design) {
    return design;
  }
  if (auto checked = check_data(static_cast<std::size_t>(request.x.rows()),
                                design->penalties.size());
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return design;
}

Expected<FittedGam> fit_shape_aware_family(FamilyKind kind, FitRequest&& request,
                                           const SingleSmoothSpec& smooth,
                                           const IterationHook& between_iterations) {
  auto family = shape_start_family(kind, request.parameters);
  if (!family) {
    return std::unexpected(std::move(family.error()));
  }
  auto design = checked_single_smooth_design(
      request, smooth, [&](std::size_t x_rows, std::size_t penalty_count) {
        return check_shape_aware_data(*family, x_rows, request.y, request.weights, penalty_count);
      });
  if (!design) {
    return std::unexpected(std::move(design.error()));
  }
  return fit_shape_aware(kind, *std::move(design), static_cast<std::size_t>(request.x.rows()),
                         std::move(request.y), std::move(request.weights),
                         shape_start_vector(*family), between_iterations,
                         std::move(request.offset));
}

Expected<FittedGam> fit_quantile_family(FitRequest&& request, const SingleSmoothSpec& smooth,
                                        const IterationHook& between_iterations) {
  auto family = elf_family(request.parameters);
  if (!family) {
    return std::unexpected(std::move(family.error()));
  }
  auto design = checked_single_smooth_design(
      request, smooth, [&](std::size_t x_rows, std::size_t penalty_count) {
        return check_quantile_data(x_rows, request.y, request.weights, penalty_count);
      });
  if (!design) {
    return std::unexpected(std::move(design.error()));
  }
  return fit_quantile(family->tau, family->elf_sigma, family->elf_lambda, *std::move(design),
                      static_cast<std::size_t>(request.x.rows()), std::move(request.y),
                      std::move(request.weights), between_iterations, std::move(request.offset));
}

Expected<FittedGam> fit_single_smooth(FitRequest&& request, const SingleSmoothSpec& smooth,
                                      const IterationHook& between_iterations) {
  const auto kind = match_family(request.family_name);
  if (!kind) {
    return std::unexpected(std::move(kind.error()));
  }
  if (auto served = check_method_serves(*kind, request, "fit"); !served) {
    return std::unexpected(std::move(served.error()));
  }
  switch (traits_of(*kind).driver) {
    case FitDriver::Glm: {
      auto design = build_single_smooth_design(smooth.design, request.x, smooth.k);
      if (!design) {
        return std::unexpected(std::move(design.error()));
      }
      return fit_glm_design(*kind, *std::move(design), std::move(request), between_iterations);
    }
    case FitDriver::ShapeAware:
      return fit_shape_aware_family(*kind, std::move(request), smooth, between_iterations);
    case FitDriver::Ocat: {
      // The ordered categorical driver checks the design name and builds the design itself.
      auto family = ocat_start_family(request.parameters);
      if (!family) {
        return std::unexpected(std::move(family.error()));
      }
      return fit_ocat(*family, request.x, std::move(request.y), std::move(request.weights),
                      smooth.design, static_cast<std::size_t>(smooth.k), between_iterations,
                      std::move(request.offset));
    }
    case FitDriver::Quantile:
      return fit_quantile_family(std::move(request), smooth, between_iterations);
  }
  internal_fault("fit_request: fit driver out of range");
}

/// Refuses a non-finite covariate in the columns the terms read, when all of them exist; a
/// column outside x is the design's error to report, before any value is looked at.
Expected<void> check_term_covariates(const MatrixRef& x, const std::vector<TermSpec>& terms) {
  std::vector<std::size_t> columns;
  for (const TermSpec& term : terms) {
    for (const std::uint64_t column : columns_read(term)) {
      columns.push_back(static_cast<std::size_t>(column));
    }
  }
  const auto width = static_cast<std::size_t>(x.cols());
  if (!std::all_of(columns.begin(), columns.end(), [width](std::size_t c) { return c < width; })) {
    return {};
  }
  return check_covariates_finite(x, columns);
}

Expected<FittedGam> fit_additive_terms(FitRequest&& request, const AdditiveSpec& smooth,
                                       const IterationHook& between_iterations) {
  if (smooth.terms.empty()) {
    return std::unexpected(invalid_parameter("fit_additive: terms list must be non-empty"));
  }
  const auto kind = match_additive_family(request.family_name);
  if (!kind) {
    return std::unexpected(std::move(kind.error()));
  }
  if (auto served = check_method_serves(*kind, request, "fit_additive"); !served) {
    return std::unexpected(std::move(served.error()));
  }
  if (auto finite = check_term_covariates(request.x, smooth.terms); !finite) {
    return std::unexpected(std::move(finite.error()));
  }
  auto design = build_additive_design(request.x, smooth.terms);
  if (!design) {
    return std::unexpected(std::move(design.error()));
  }
  return fit_glm_design(*kind, *std::move(design), std::move(request), between_iterations);
}

}  // namespace

Expected<FittedGam> fit_request(FitRequest request, const IterationHook& between_iterations) {
  if (auto offset = check_offset(request.offset, static_cast<std::size_t>(request.x.rows()));
      !offset) {
    return std::unexpected(std::move(offset.error()));
  }
  if (const auto* single = std::get_if<SingleSmoothSpec>(&request.smooth)) {
    const SingleSmoothSpec smooth = *single;
    return fit_single_smooth(std::move(request), smooth, between_iterations);
  }
  const AdditiveSpec smooth = std::get<AdditiveSpec>(std::move(request.smooth));
  return fit_additive_terms(std::move(request), smooth, between_iterations);
}

}  // namespace krelm
