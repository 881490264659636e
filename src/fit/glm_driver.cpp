// Exponential-family driver.
#include "glm_driver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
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
#include "../score/weight_aware_score.hpp"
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

/// ρ of all penalties: the searched ones, then 0 for each fixed block (its weight is in
/// its matrix).
Vector with_fixed_penalties(const Vector& searched, std::size_t fixed) {
  Vector full = Vector::Zero(searched.size() + static_cast<Eigen::Index>(fixed));
  full.head(searched.size()) = searched;
  return full;
}

/// The score of the searched smoothing parameters with the fixed blocks held at ρ = 0: its
/// gradient and Hessian are over the searched ones alone, so a fixed block costs no inner
/// fits of its own, and its gradient follows the working weights (see weight_aware_score).
/// Without fixed blocks it is the score as it always was.
Expected<ScoreEval> searched_score(const ScoreContext& context, std::size_t fixed,
                                   const Vector& rho) {
  if (fixed == 0) {
    return score_with_hessian(context, rho);
  }
  return weight_aware_score(context, rho);
}

/// The search of a fit with a fixed ridge. The ridge bounds every coefficient, so a term
/// may leave its smooth part to the ridge (λ_j → 0) or shrink to its null space (λ_j → ∞):
/// either way its score goes flat in ρ_j, and the search holds such a ρ_j still. Rejected
/// trial points cost one inner fit, not a Hessian.
Expected<OuterResult> ridged_search(const ScoreContext& context, const Vector& rho0,
                                    const IterationHook& stop) {
  return outer_newton([&context](const Vector& rho) { return weight_aware_score(context, rho); },
                      rho0, stop,
                      [&context](const Vector& rho) { return weight_aware_value(context, rho); },
                      OuterRules{.hold_flat_components = true});
}

// A design of unpenalised terms only (linear, factor) has no smoothing parameter to choose:
// it is the unpenalised GLM, scored once at a zero penalty and converged without a search.
Expected<OuterResult> unpenalised_search(const ScoreContext& context, std::size_t fixed,
                                         const Vector& rho0) {
  auto score = searched_score(context, fixed, rho0);
  if (!score) {
    return std::unexpected(std::move(score.error()));
  }
  return OuterResult{rho0, score->value, 0.0, 0, true};
}

/// Each fixed ridge block's shrinkage, width − ε·tr(A⁻¹), moved into the edf of the first
/// searched penalty on the block's columns (edf_j + edf_ridge − width is the term's edf
/// width − λ_j·tr(A⁻¹S_j) − ε·tr(A⁻¹) with both), and the ridge entries dropped. Unpenalised
/// terms report their width, as without a ridge.
void fold_ridge_edf_in_place(const std::vector<RowMatrix>& penalties, std::size_t searched,
                             Vector& edf_per_penalty) {
  for (std::size_t ridge = searched; ridge < penalties.size(); ++ridge) {
    const RowMatrix& block = penalties[ridge];
    const auto diagonal = block.diagonal();
    Eigen::Index first = 0;
    while (first < diagonal.size() && diagonal(first) == 0.0) {
      ++first;
    }
    Eigen::Index last = first;
    while (last < diagonal.size() && diagonal(last) != 0.0) {
      ++last;
    }
    for (std::size_t j = 0; j < searched; ++j) {
      const RowMatrix& penalty = penalties[j];
      const bool outside = (penalty.topRows(first).array() != 0.0).any() ||
                           (penalty.bottomRows(penalty.rows() - last).array() != 0.0).any();
      const bool inside = (penalty.middleRows(first, last - first).array() != 0.0).any();
      if (inside && !outside) {
        edf_per_penalty(static_cast<Eigen::Index>(j)) +=
            edf_per_penalty(static_cast<Eigen::Index>(ridge)) - static_cast<double>(last - first);
        break;
      }
    }
  }
  edf_per_penalty.conservativeResize(static_cast<Eigen::Index>(searched));
}

/// Whether every row of positive weight is a 0 or a 1 and the fitted η ranks the classes
/// apart (every 1 above every 0): with the intercept shifting the cut between them, a
/// direction that separates the classes exists.
bool classes_ranked_apart(const ScoreContext& context, const InnerFit& fit) {
  double highest_zero = -std::numeric_limits<double>::infinity();
  double lowest_one = std::numeric_limits<double>::infinity();
  for (Eigen::Index i = 0; i < fit.eta.size(); ++i) {
    if (context.prior_weights && !((*context.prior_weights)(i) > 0.0)) {
      continue;
    }
    const double y = context.y(i);
    if (y == 0.0) {
      highest_zero = std::max(highest_zero, fit.eta(i));
    } else if (y == 1.0) {
      lowest_one = std::min(lowest_one, fit.eta(i));
    } else {
      return false;  // a proportion: no class to rank
    }
  }
  return highest_zero < lowest_one;
}

/// Bernoulli data whose classes the model separates. Either a row's fitted probability
/// reached the family's clamp, where the likelihood no longer reads the data and the
/// coefficients run off along a separating direction; or the search stopped unconverged
/// with the classes ranked apart, which is where it stops when that direction is unpenalised
/// and the score keeps falling along it. Said as a data problem.
Expected<void> check_not_separated(FamilyKind family, const ScoreContext& context,
                                   const InnerFit& fit, bool converged) {
  if (family != FamilyKind::Bernoulli && family != FamilyKind::QuasiBinomial) {
    return {};
  }
  std::size_t saturated = 0;
  for (Eigen::Index i = 0; i < fit.mu.size(); ++i) {
    const bool weighted = !context.prior_weights || (*context.prior_weights)(i) > 0.0;
    if (weighted && (fit.mu(i) <= probability_floor || fit.mu(i) >= probability_ceiling)) {
      ++saturated;
    }
  }
  if (saturated > 0) {
    return std::unexpected(invalid_parameter(
        std::string(separable_classes_message) + "; got " + std::to_string(saturated) + " of " +
        std::to_string(fit.mu.size()) + " rows fitted with probability 0 or 1"));
  }
  if (!converged && classes_ranked_apart(context, fit)) {
    return std::unexpected(invalid_parameter(
        std::string(separable_classes_message) +
        "; got an unconverged fit whose linear predictor ranks every 1 above every 0"));
  }
  return {};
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

Expected<FittedGam> fit_glm(FamilyKind family, Design design, FitData data,
                            const IterationHook& between_iterations) {
  const std::size_t x_rows = data.x_rows;
  if (auto checked = check_glm_data(family, x_rows, data.y, data.weights); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const std::size_t fixed = design.fixed_penalties;
  const bool unpenalised = design.penalties.size() == fixed;
  if (unpenalised) {  // the solvers need a p × p penalty; the record reports none
    const Eigen::Index p = design.model_matrix.cols();
    design.penalties.insert(design.penalties.begin(), PenaltyBlock{RowMatrix::Zero(p, p), 0, 0.0});
  }
  ScoreContext context = make_score_context(family, design, std::move(data.y),
                                            std::move(data.weights), std::move(data.offset));
  context.stop = &between_iterations;
  const std::size_t searched = context.m() - fixed;
  const Vector rho0 = Vector::Zero(static_cast<Eigen::Index>(searched));
  const auto plain_score = [&context](const Vector& rho) {
    return score_with_hessian(context, rho);
  };
  auto outer = unpenalised  ? unpenalised_search(context, fixed, rho0)
               : fixed == 0 ? outer_newton(plain_score, rho0, between_iterations)
                            : ridged_search(context, rho0, between_iterations);
  if (!outer) {
    return std::unexpected(std::move(outer.error()));
  }
  const Vector rho =
      with_fixed_penalties(outer->rho.head(static_cast<Eigen::Index>(searched)), fixed);
  auto fit = final_fit(context, rho);
  if (!fit) {
    return std::unexpected(std::move(fit.error()));
  }
  if (fixed == 0) {  // a ridge keeps a separated fit finite: then it is no error
    if (auto separated =
            check_not_separated(family, context, *fit, outer->converged && fit->converged);
        !separated) {
      return std::unexpected(std::move(separated.error()));
    }
  }
  // The Gaussian working weights are the prior weights, so XᵀWX is the Gram matrix the
  // context already holds: no second pass over X.
  auto final = final_inference(context.x, *fit, context.penalties, rho, context.stop,
                               context.gaussian ? &context.gaussian->xtwx : nullptr);
  if (!final) {
    return std::unexpected(std::move(final.error()));
  }
  FinalInference& inference = *final;
  const double scale = scale_of(context, *fit, rho, inference.edf_total);
  if (fixed > 0) {  // the record's ρ, λ and edf are the searched smoothing parameters'
    fold_ridge_edf_in_place(context.penalties, searched, inference.edf_per_term);
    outer->rho.conservativeResize(static_cast<Eigen::Index>(searched));
  }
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
