// Exponential-family driver.
#include "glm_driver.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "../family/glm_family.hpp"
#include "../family/pearson_scale.hpp"
#include "../inner/closed_form.hpp"
#include "../inner/pirls.hpp"
#include "../internal_fault.hpp"
#include "../products.hpp"
#include "../score/envelope.hpp"
#include "../score/score_context.hpp"
#include "data_checks.hpp"
#include "fit_record.hpp"
#include "post_fit.hpp"

namespace krelm {

namespace {

Expected<InnerFit> final_fit(const ScoreContext& context, const Vector& rho) {
  if (context.family == FamilyKind::Gaussian) {
    return closed_form_fit(context.inner_data(), *context.gaussian, rho);
  }
  return pirls(context.inner_data(), PirlsFamily{context.family}, rho, context.settings);
}

double scale_of(const ScoreContext& context, const InnerFit& fit, const Vector& rho, double edf) {
  switch (traits_of(context.family).scale) {
    case ScaleRule::PenalisedResidual:
      return gaussian_scale(fit.deviance, context.penalties, rho, fit.beta,
                            static_cast<double>(context.n()),
                            static_cast<double>(context.null_space_dim));
    case ScaleRule::Unit:
      return 1.0;
    case ScaleRule::Pearson: {
      const auto& weights = context.prior_weights;
      return pearson_scale(context.family, context.y, fit.mu,
                           weights ? as_span(*weights) : std::span<const double>{}, edf);
    }
    case ScaleRule::ShapeParameter:
    case ScaleRule::DriverOwn:
      internal_fault("fit_glm: not an exponential family: " +
                     std::string(display_name(context.family)));
  }
  std::unreachable();
}

// A design of unpenalised terms only (linear, factor) has no smoothing parameter to choose:
// it is the unpenalised GLM, scored once at a zero penalty and converged without a search.
Expected<OuterResult> unpenalised_search(const ScoreContext& context, const Vector& rho0) {
  auto score = score_with_hessian(context, rho0);
  if (!score) {
    return std::unexpected(std::move(score.error()));
  }
  return OuterResult{rho0, score->value, 0.0, 0, true};
}

}  // namespace

Expected<void> check_glm_data(FamilyKind family, std::size_t x_rows, const VectorRef& y,
                              const std::optional<Vector>& prior_weights) {
  if (auto counted =
          check_rows_and_weight_length(x_rows, static_cast<std::size_t>(y.size()), prior_weights);
      !counted) {
    return counted;
  }
  if (auto domain = validate_response(family, y); !domain) {
    return domain;
  }
  if (auto finite = check_response_finite(y); !finite) {
    return finite;
  }
  return check_weights_valid(prior_weights);
}

Expected<FittedGam> fit_glm(FamilyKind family, Design design, std::size_t x_rows, Vector y,
                            std::optional<Vector> prior_weights,
                            const IterationHook& between_iterations, std::optional<Vector> offset) {
  if (auto checked = check_glm_data(family, x_rows, y, prior_weights); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const bool unpenalised = design.penalties.empty();
  if (unpenalised) {  // the solvers need a p × p penalty; the record reports none
    const Eigen::Index p = design.model_matrix.cols();
    design.penalties.push_back(PenaltyBlock{RowMatrix::Zero(p, p), 0, 0.0});
  }
  ScoreContext context =
      make_score_context(family, design, std::move(y), std::move(prior_weights), std::move(offset));
  context.stop = &between_iterations;
  const Vector rho0 = Vector::Zero(static_cast<Eigen::Index>(context.m()));
  auto outer =
      unpenalised
          ? unpenalised_search(context, rho0)
          : outer_newton([&context](const Vector& rho) { return score_with_hessian(context, rho); },
                         rho0, between_iterations);
  if (!outer) {
    return std::unexpected(std::move(outer.error()));
  }
  auto fit = final_fit(context, outer->rho);
  if (!fit) {
    return std::unexpected(std::move(fit.error()));
  }
  // The Gaussian working weights are the prior weights, so XᵀWX is the Gram matrix the
  // context already holds: no second pass over X.
  auto final = final_inference(context.x, *fit, context.penalties, outer->rho, context.stop,
                               context.gaussian ? &context.gaussian->xtwx : nullptr);
  if (!final) {
    return std::unexpected(std::move(final.error()));
  }
  FinalInference& inference = *final;
  const double scale = scale_of(context, *fit, outer->rho, inference.edf_total);
  if (unpenalised) {  // the zero penalty was the solvers' device, not a smoothing parameter
    outer->rho = Vector(0);
    inference.edf_per_term = Vector(0);
  }
  const bool inner_converged = family == FamilyKind::Gaussian || fit->converged;
  return build_fit_record(std::move(inference), scale, *std::move(fit),
                          RecordSearch{*outer, outer->rho, Vector(0), x_rows, inner_converged},
                          std::move(design.predictor), link_kind_of(family));
}

}  // namespace krelm
