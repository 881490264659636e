// The fit request (see the header). The order of the checks is the order users see their
// messages in: family name, family parameters, design name, design, data, then the fit.
#include "fit_request.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "../design/ridge_penalties.hpp"
#include "../design/single_smooth_designs.hpp"
#include "../design/term_overlap.hpp"
#include "../family/family.hpp"
#include "../format.hpp"
#include "../internal_fault.hpp"
#include "../overloaded.hpp"
#include "../score/shape_families.hpp"
#include "data_checks.hpp"
#include "family_options.hpp"
#include "fast/fast_driver.hpp"
#include "finite_result.hpp"
#include "glm_driver.hpp"
#include "linear_column_units.hpp"
#include "ocat_driver.hpp"
#include "quantile.hpp"
#include "shape_driver.hpp"
#include "size_bounds.hpp"
#include "term_record.hpp"
#include "units.hpp"

namespace krelm {

namespace {

/// The family of the request, with the options it was given checked against its row.
Expected<FamilyKind> match_family(const FitRequest& request) {
  const std::string& name = request.family_name;
  if (const auto kind = family_named(name)) {
    const std::vector<std::string> given = given_option_names(request.parameters);
    if (auto read = check_family_options(*kind, name, given); !read) {
      return std::unexpected(std::move(read.error()));
    }
    return *kind;
  }
  return std::unexpected(invalid_parameter(
      "unknown family " + name +
      "; supported: gaussian, bernoulli, poisson, quasipoisson, quasibinomial, gamma, "
      "inverse_gaussian, negbin, tdist, tweedie, ocat, elf"));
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

/// Whether the caller chose the starting σ² (scaled t) or φ (Tweedie).
StartScale start_scale_of(FamilyKind kind, const FamilyParameters& parameters) {
  const bool given = (kind == FamilyKind::TDist && parameters.sigma2) ||
                     (kind == FamilyKind::Tweedie && parameters.tweedie_phi);
  return given ? StartScale::Callers : StartScale::Default;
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
  for (const auto& [name, value] :
       {std::pair{"elf_sigma", family.elf_sigma}, std::pair{"elf_lambda", family.elf_lambda}}) {
    if (!(std::isfinite(value) && value >= 0.0)) {
      return std::unexpected(invalid_parameter(std::string("elf/quantile ") + name +
                                               " must be finite and >= 0; got " + name + "=" +
                                               format_float(value)));
    }
  }
  return family;
}

/// The fast method serves the exponential and the shape-aware families; the ordered
/// categorical and ELF families need their own Newton solvers, whose step is not the
/// working linear model's. The default method serves all.
Expected<void> check_method_serves(FamilyKind kind, const FitRequest& request,
                                   std::string_view entry) {
  const FitDriver driver = traits_of(kind).driver;
  if (request.controls.method == FitMethod::Default || driver == FitDriver::Glm ||
      driver == FitDriver::ShapeAware) {
    return {};
  }
  return std::unexpected(invalid_parameter(
      std::string(entry) + ": method='fast' does not fit family " + request.family_name +
      ", whose fit needs its own Newton solver; use method='default' (the fast method fits "
      "gaussian, bernoulli/binomial, poisson, quasipoisson, quasibinomial, gamma, "
      "inverse_gaussian, negbin, tdist and tweedie)"));
}

/// A ridge is a control of the exponential families' default driver: the other drivers and
/// the fast method search their own criteria, which hold no fixed penalty.
Expected<void> check_controls_served(FamilyKind kind, const FitRequest& request) {
  if (!request.controls.ridge) {
    return {};
  }
  if (traits_of(kind).driver != FitDriver::Glm) {
    return std::unexpected(invalid_parameter(
        "ridge applies to the exponential families (gaussian, bernoulli/binomial, poisson, "
        "quasipoisson, quasibinomial, gamma, inverse_gaussian); got family=" +
        request.family_name));
  }
  if (request.controls.method != FitMethod::Default) {
    return std::unexpected(
        invalid_parameter("ridge applies to method='default' only; got method='fast'"));
  }
  return {};
}

/// An exponential-family fit of a built design by the requested method.
Expected<FittedGam> fit_glm_design(FamilyKind kind, Design design, FitRequest&& request,
                                   const IterationHook& between_iterations) {
  if (request.controls.ridge) {
    if (auto ridged = add_ridge_penalties(design, *request.controls.ridge); !ridged) {
      return std::unexpected(std::move(ridged.error()));
    }
  }
  switch (request.controls.method) {
    case FitMethod::Default:
      return fit_glm_in_working_units(kind, std::move(design), std::move(request.data),
                                      between_iterations);
    case FitMethod::Fast:
      return fit_fast_in_memory(kind, std::move(design), request.data, between_iterations);
  }
  internal_fault("fit_request: fit method out of range");
}

/// A binomial fit whose penalised system turned singular: with 0/1 data that is the sign of
/// covariates that separate the classes, whose fitted probabilities run to 0 and 1. Said as
/// a data problem rather than in the solver's words.
KrelmError explain_binomial_failure(FamilyKind kind, KrelmError error) {
  const bool logit = kind == FamilyKind::Bernoulli || kind == FamilyKind::QuasiBinomial;
  const bool singular = std::holds_alternative<SingularSystem>(error.value) ||
                        std::holds_alternative<Linalg>(error.value);
  if (!logit || !singular) {
    return error;
  }
  return invalid_parameter(std::string(separable_classes_message) +
                           "; got a singular penalised system: " + error_message(error));
}

/// A zero penalty for a design of unpenalised terms only: the joint searches over smoothing
/// and shape parameters need one ρ, which a zero penalty leaves without effect.
void ensure_a_penalty(Design& design) {
  if (design.penalties.empty()) {
    const Eigen::Index p = design.model_matrix.cols();
    design.penalties.push_back(PenaltyBlock{RowMatrix::Zero(p, p), 0, 0.0});
  }
}

/// The design from `build_design`, then the driver's data checks that follow it.
template <class BuildDesign, class CheckData>
Expected<Design> checked_design(BuildDesign&& build_design, CheckData&& check_data) {
  auto design = build_design();
  if (!design) {
    return design;
  }
  if (auto checked = check_data(*design); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  ensure_a_penalty(*design);
  return design;
}

template <class BuildDesign>
Expected<FittedGam> fit_shape_aware_family(FamilyKind kind, FitRequest&& request,
                                           BuildDesign&& build_design,
                                           const IterationHook& between_iterations) {
  auto family = shape_start_family(kind, request.parameters);
  if (!family) {
    return std::unexpected(std::move(family.error()));
  }
  const FitData& data = request.data;
  auto design = checked_design(build_design, [&](const Design& /*built*/) {
    return check_shape_aware_data(*family, data.x_rows, data.y, data.weights);
  });
  if (!design) {
    return std::unexpected(std::move(design.error()));
  }
  Vector start = shape_start_vector(*family, design->penalties.size());
  if (request.controls.method == FitMethod::Fast) {
    const auto shapes = static_cast<Eigen::Index>(shape_component_count(kind));
    return fit_fast_in_memory(kind, *std::move(design), data, between_iterations,
                              start.tail(shapes));
  }
  const StartScale start_scale = start_scale_of(kind, request.parameters);
  return fit_shape_aware_in_working_units(kind, *std::move(design), std::move(request.data),
                                          std::move(start), start_scale, between_iterations);
}

template <class BuildDesign>
Expected<FittedGam> fit_ocat_family(FitRequest&& request, BuildDesign&& build_design,
                                    const IterationHook& between_iterations) {
  auto family = ocat_start_family(request.parameters);
  if (!family) {
    return std::unexpected(std::move(family.error()));
  }
  if (auto sized = check_category_count(request.data.y, family->n_cats); !sized) {
    return std::unexpected(std::move(sized.error()));
  }
  auto design = build_design();
  if (!design) {
    return std::unexpected(std::move(design.error()));
  }
  ensure_a_penalty(*design);
  return fit_ocat_design(*family, *std::move(design), std::move(request.data), between_iterations);
}

template <class BuildDesign>
Expected<FittedGam> fit_quantile_family(FitRequest&& request, BuildDesign&& build_design,
                                        const IterationHook& between_iterations) {
  auto family = elf_family(request.parameters);
  if (!family) {
    return std::unexpected(std::move(family.error()));
  }
  const FitData& data = request.data;
  auto design = checked_design(build_design, [&](const Design& built) {
    return check_quantile_data(data.x_rows, data.y, data.weights, built.penalties.size());
  });
  if (!design) {
    return std::unexpected(std::move(design.error()));
  }
  return fit_quantile(family->tau, family->elf_sigma, family->elf_lambda, *std::move(design),
                      std::move(request.data), between_iterations);
}

/// The fit of family `kind` on the design `build_design` makes, through the family's
/// driver: the family parameters are checked first, then the design is built, then the
/// data are checked.
template <class BuildDesign>
Expected<FittedGam> fit_family(FamilyKind kind, FitRequest&& request, BuildDesign&& build_design,
                               const IterationHook& between_iterations) {
  switch (traits_of(kind).driver) {
    case FitDriver::Glm: {
      auto design = build_design();
      if (!design) {
        return std::unexpected(std::move(design.error()));
      }
      return fit_glm_design(kind, *std::move(design), std::move(request), between_iterations);
    }
    case FitDriver::ShapeAware:
      return fit_shape_aware_family(kind, std::move(request), build_design, between_iterations);
    case FitDriver::Ocat:
      return fit_ocat_family(std::move(request), build_design, between_iterations);
    case FitDriver::Quantile:
      return fit_quantile_family(std::move(request), build_design, between_iterations);
  }
  internal_fault("fit_request: fit driver out of range");
}

/// `fit`'s smooth of column 0 as the additive term it is (the design name was checked).
TermSpec single_smooth_term(const SingleSmoothSpec& smooth) {
  if (smooth.design == "re") {
    return ReTermSpec{.col = 0};
  }
  if (smooth.design == "cr_stable") {
    return CrStableTermSpec{.col = 0, .k = smooth.k, .by = std::nullopt};
  }
  return CrTermSpec{.col = 0, .k = smooth.k, .by = std::nullopt};
}

/// A fit of `fit`'s one smooth keeps that term's predictor alone, as such fits have always
/// been written (frames of the first version): wrapped as an additive model of one term it
/// rebuilds the same columns.
void keep_the_term_predictor(FittedGam& fit) {
  auto& additive = std::get<AdditivePredictor>(fit.predictor.value);
  Predictor term = std::move(additive.term_predictors.front());
  fit.predictor = std::move(term);
}

Expected<FittedGam> fit_single_smooth(FitRequest&& request, const SingleSmoothSpec& smooth,
                                      const IterationHook& between_iterations) {
  auto kind = match_family(request);
  if (!kind) {
    return std::unexpected(std::move(kind.error()));
  }
  if (auto served = check_method_serves(*kind, request, "fit"); !served) {
    return std::unexpected(std::move(served.error()));
  }
  if (auto served = check_controls_served(*kind, request); !served) {
    return std::unexpected(std::move(served.error()));
  }
  const MatrixRef x = request.x;
  // The single smooth's own checks and messages (k named as `fit`'s argument), then the one
  // term through the additive design, which one term cannot overlap.
  auto fitted = fit_family(
      *kind, std::move(request),
      [&]() -> Expected<Design> {
        if (auto sized = check_basis_size(smooth.design, x, 0, smooth.k); !sized) {
          return std::unexpected(std::move(sized.error()));
        }
        if (auto checked = check_single_smooth_input(smooth.design, x); !checked) {
          return std::unexpected(std::move(checked.error()));
        }
        return build_additive_design(x, {single_smooth_term(smooth)}, &between_iterations);
      },
      between_iterations);
  if (fitted) {
    keep_the_term_predictor(*fitted);
  }
  return fitted;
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
  auto kind = match_family(request);
  if (!kind) {
    return std::unexpected(std::move(kind.error()));
  }
  if (auto served = check_method_serves(*kind, request, "fit_additive"); !served) {
    return std::unexpected(std::move(served.error()));
  }
  if (auto served = check_controls_served(*kind, request); !served) {
    return std::unexpected(std::move(served.error()));
  }
  // A ridge makes overlapping terms identifiable: each coefficient is then the smallest
  // among the equivalent fits.
  const bool ridged = request.controls.ridge.has_value();
  const MatrixRef x = request.x;
  std::vector<ColumnUnits> moved_columns;
  auto fitted = fit_family(
      *kind, std::move(request),
      [&]() -> Expected<Design> {
        if (auto finite = check_term_covariates(x, smooth.terms); !finite) {
          return std::unexpected(std::move(finite.error()));
        }
        if (auto sized = check_term_sizes(x, smooth.terms); !sized) {
          return std::unexpected(std::move(sized.error()));
        }
        auto design = build_additive_design(x, smooth.terms, &between_iterations);
        if (!design) {
          return design;
        }
        if (auto repeated = check_repeated_smooths(smooth.terms); !repeated) {
          return std::unexpected(std::move(repeated.error()));
        }
        if (!ridged) {
          if (auto identifiable = check_identifiable(*design, smooth.terms); !identifiable) {
            return std::unexpected(std::move(identifiable.error()));
          }
        }
        moved_columns = linear_columns_to_working_units(*design);
        return design;
      },
      between_iterations);
  if (fitted) {
    linear_coefficients_to_caller_units(moved_columns, *fitted);
  }
  return fitted;
}

}  // namespace

Expected<Vector> fast_start_shapes(FamilyKind kind, const FamilyParameters& parameters) {
  if (traits_of(kind).driver != FitDriver::ShapeAware) {
    return Vector(0);
  }
  auto family = shape_start_family(kind, parameters);
  if (!family) {
    return std::unexpected(std::move(family.error()));
  }
  // No rows yet: only the starting-parameter checks among the data checks can fail.
  const Vector no_rows(0);
  if (auto checked = check_shape_aware_data(*family, 0, no_rows, std::nullopt); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return shape_start_vector(*family, 0);
}

Expected<FittedGam> fit_request(FitRequest request, const IterationHook& between_iterations) {
  request.data.x_rows = static_cast<std::size_t>(request.x.rows());
  if (auto offset = check_offset(request.data.offset, request.data.x_rows); !offset) {
    return std::unexpected(std::move(offset.error()));
  }
  if (auto present = check_data_present(request.x, request.data.weights); !present) {
    return std::unexpected(std::move(present.error()));
  }
  const auto kind = family_named(request.family_name);
  std::vector<FamilyOption> options = given_options(request.parameters);
  std::vector<std::string> labels;
  if (const auto* additive = std::get_if<AdditiveSpec>(&request.smooth)) {
    labels = additive->labels;
  }
  auto fitted = [&] {
    if (const auto* single = std::get_if<SingleSmoothSpec>(&request.smooth)) {
      const SingleSmoothSpec smooth = *single;
      return fit_single_smooth(std::move(request), smooth, between_iterations);
    }
    const AdditiveSpec smooth = std::get<AdditiveSpec>(std::move(request.smooth));
    return fit_additive_terms(std::move(request), smooth, between_iterations);
  }();
  if (!fitted && kind) {
    return std::unexpected(explain_binomial_failure(*kind, std::move(fitted.error())));
  }
  if (fitted) {
    refuse_non_finite_convergence(*fitted);
    if (kind) {  // a fit exists only for a named family
      fitted->family = FamilyRecord{*kind, std::move(options)};
    }
    fitted->terms = term_records(fitted->predictor, fitted->lambda, fitted->edf_per_term, labels);
  }
  return fitted;
}

std::uint64_t model_width_bound(const FitRequest& request) {
  const auto rows = static_cast<std::uint64_t>(request.x.rows());
  return model_width(request, [rows](std::uint64_t /*col*/) { return rows; });
}

std::uint64_t model_width(const FitRequest& request, const LevelCount& levels) {
  // A smooth cannot have more columns than its covariate has distinct values (the fit
  // refuses a larger k), and a random-effect or factor term has one per level.
  const auto basis = [&levels](std::uint64_t col, std::uint64_t k) {
    return std::min(k, levels(col));
  };
  if (const auto* single = std::get_if<SingleSmoothSpec>(&request.smooth)) {
    return 1 + (single->design == "re" ? levels(0) : basis(0, single->k));
  }
  std::uint64_t width = 1;
  for (const TermSpec& term : std::get<AdditiveSpec>(request.smooth).terms) {
    width +=
        std::visit([&levels](const TermKind auto& kind) { return kind.width_bound(levels); }, term);
  }
  return width;
}

}  // namespace krelm
