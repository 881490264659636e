// Shape-aware driver: checks, starting vector, joint search and the fitted record.
#include "shape_driver.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "../cholesky_inverse.hpp"
#include "../family/glm_family.hpp"
#include "../family/tweedie.hpp"
#include "../format.hpp"
#include "../internal_fault.hpp"
#include "../score/differenced_score.hpp"
#include "../score/shape_families.hpp"
#include "data_checks.hpp"
#include "fit_record.hpp"
#include "post_fit.hpp"

namespace krelm {

namespace {

// An upper bound of infinity makes each range test below reject ±∞ as well as NaN.
constexpr double infinity = std::numeric_limits<double>::infinity();

/// The starting-parameter checks; the comparisons are written so that NaN fails them.
Expected<void> check_start_parameters(const Family& family) {
  switch (shape_kind_of(family.kind, "check_start_parameters")) {
    case ShapeKind::NegBin:
      // The negated conjunction fails for θ ≤ 0, for infinite θ and for NaN. This matters because
      // shape_start_vector takes ln θ, which needs θ > 0.
      if (!(family.theta > 0.0 && family.theta < infinity)) {
        return std::unexpected(invalid_parameter(
            "NegBin overdispersion init_theta must be a positive finite scalar (small θ → high "
            "variance, large θ → Poisson limit); got init_theta=" +
            format_float(family.theta)));
      }
      break;
    case ShapeKind::Tweedie:
      if (!(family.phi > 0.0 && family.phi < infinity)) {
        return std::unexpected(invalid_parameter(
            "Tweedie dispersion init_phi must be a positive finite scalar; got init_phi=" +
            format_float(family.phi)));
      }
      break;
    case ShapeKind::TDist:
      // ν > 2 is required because shape_start_vector takes ln(ν − 2), so ν = 2 or less would give
      // −∞ or NaN.
      if (!(family.nu > 2.0 && family.nu < infinity)) {
        return std::unexpected(invalid_parameter(
            "scat/TDist degrees-of-freedom init_nu must be > 2 (finite variance); got init_nu=" +
            format_float(family.nu)));
      }
      if (!(family.sigma2 > 0.0 && family.sigma2 < infinity)) {
        return std::unexpected(invalid_parameter(
            "scat/TDist scale init_sigma2 must be a positive finite scalar; got init_sigma2=" +
            format_float(family.sigma2)));
      }
      break;
  }
  return {};
}

/// The checks in their order; `start_parameters` is null when the caller has checked them.
Expected<void> check_in_order(FamilyKind kind, const Family* start_parameters, std::size_t x_rows,
                              const VectorRef& y, const std::optional<Vector>& prior_weights) {
  // The row and weight counts come first, so the later checks read y and the weights only once
  // their lengths agree with x.
  if (auto counted =
          check_rows_and_weight_length(x_rows, static_cast<std::size_t>(y.size()), prior_weights);
      !counted) {
    return counted;
  }
  // A null pointer skips the starting-parameter checks. fit_shape_aware passes null because its
  // starting values arrive already transformed in `start`.
  if (start_parameters != nullptr) {
    if (auto start = check_start_parameters(*start_parameters); !start) {
      return start;
    }
  }
  if (auto domain = validate_response(kind, y); !domain) {
    return domain;
  }
  if (auto finite = check_response_finite(y); !finite) {
    return finite;
  }
  return check_weights_valid(prior_weights);
}

}  // namespace

Expected<void> check_shape_aware_data(const Family& family, std::size_t x_rows, const VectorRef& y,
                                      const std::optional<Vector>& prior_weights) {
  return check_in_order(family.kind, &family, x_rows, y, prior_weights);
}

Vector joint_start(std::size_t penalty_count, const Vector& shapes) {
  // One zero ρ per penalty, then the shape components. Two penalties with shapes (a, b) give (0,
  // 0, a, b).
  Vector start = Vector::Zero(static_cast<Eigen::Index>(penalty_count) + shapes.size());
  start.tail(shapes.size()) = shapes;
  return start;
}

Vector shape_start_vector(const Family& family, std::size_t penalty_count) {
  switch (shape_kind_of(family.kind, "shape_start_vector")) {
    case ShapeKind::NegBin:
      // The log makes the search free of the θ > 0 bound; θ = 1 starts at 0.
      return joint_start(penalty_count, Vector{{std::log(family.theta)}});
    case ShapeKind::Tweedie:
      return joint_start(
          penalty_count,
          Vector{{std::log(family.phi), std::log((family.power - 1.0) / (2.0 - family.power))}});
    case ShapeKind::TDist:
      // ν = 5 and σ² = 1 give (0, ln 3).
      return joint_start(penalty_count,
                         Vector{{std::log(family.sigma2), std::log(family.nu - 2.0)}});
  }
  std::unreachable();
}

Expected<JointFit> run_joint_search(const ScoreContext& context, const ShapeFamily& family,
                                    const Vector& start, const IterationHook& between_iterations) {
  // The value-only score is shared by outer_newton, for its step checks, and by resume_on_values.
  // Both lambdas capture context and family by reference, so they are used only within this call.
  const ValueFunction value = [&](const Vector& joint) {
    return refitted_shape_score(context, family, joint);
  };
  auto outer = outer_newton(
      [&](const Vector& joint) { return shape_score_with_hessian(context, family, joint); }, start,
      between_iterations, value);
  if (!outer) {
    return std::unexpected(std::move(outer.error()));
  }
  // The search result is handed to resume_on_values with the same value function; its ρ, the whole
  // joint vector including shapes, is where the final fit is taken.
  auto finished = resume_on_values(value, *std::move(outer), between_iterations);
  if (!finished) {
    return std::unexpected(std::move(finished.error()));
  }
  auto fit = family.fit_at(context, finished->rho);
  if (!fit) {
    return std::unexpected(std::move(fit.error()));
  }
  return JointFit{*std::move(finished), *std::move(fit)};
}

Expected<FittedGam> joint_fit_record(const ScoreContext& context, JointFit&& joint, double scale,
                                     LinkKind link_kind, std::size_t x_rows,
                                     Predictor&& predictor) {
  const Vector& estimate = joint.outer.rho;
  // The first m entries are the log smoothing parameters and the remainder are the shape
  // components. Only the former enter the final inference.
  const Vector rho = estimate.head(static_cast<Eigen::Index>(context.m()));
  // context.stop lets the inference be interrupted between its steps.
  auto inference = final_inference(context.x, joint.fit, context.penalties, rho, context.stop);
  if (!inference) {
    return std::unexpected(std::move(inference.error()));
  }
  // Read before joint.fit is moved into the call below. The order in which the arguments are
  // evaluated is unspecified, so reading it inside the call could see a moved-from fit.
  const bool inner_converged = joint.fit.converged;
  return build_fit_record(
      *std::move(inference), scale, std::move(joint.fit),
      RecordSearch{joint.outer, rho, estimate.tail(estimate.size() - rho.size()), x_rows,
                   inner_converged},
      std::move(predictor), link_kind);
}

Expected<FittedGam> fit_shape_aware(FamilyKind kind, Design design, FitData data,
                                    const Vector& start, const IterationHook& between_iterations) {
  const std::size_t x_rows = data.x_rows;
  // Null is passed because the starting parameters exist only as the transformed entries of
  // `start`.
  if (auto checked = check_in_order(kind, nullptr, x_rows, data.y, data.weights); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // A length that disagrees with the penalties plus the family's shape components is a caller
  // fault, not a data error, so it goes to internal_fault instead of an error return.
  if (static_cast<std::size_t>(start.size()) !=
      design.penalties.size() + shape_component_count(kind)) {
    internal_fault("fit_shape_aware: starting vector of length " + std::to_string(start.size()) +
                   " for " + std::string(display_name(kind)));
  }
  const std::unique_ptr<ShapeFamily> family = make_shape_family(kind);
  // y, the weights and the offset are moved into the context, so `data` must not be read after
  // this line.
  ScoreContext context = make_score_context(kind, design, std::move(data.y),
                                            std::move(data.weights), std::move(data.offset));
  // The context keeps a pointer to the hook parameter, so the context must not outlive this call.
  context.stop = &between_iterations;
  auto joint = run_joint_search(context, *family, start, between_iterations);
  if (!joint) {
    return std::unexpected(std::move(joint.error()));
  }
  // The shapes are copied out before `joint` is moved into joint_fit_record.
  const Vector shapes = shape_part(joint->outer.rho, shape_component_count(kind));
  auto record = joint_fit_record(context, *std::move(joint), shape_covariance_scale(kind, shapes),
                                 link_kind_of(kind), x_rows, std::move(design.predictor));
  if (record) {
    // The covariance uses shape_covariance_scale, while the reported scale is replaced afterwards
    // by shape_reported_scale, which may differ from it.
    record->scale = shape_reported_scale(kind, shapes);
  }
  return record;
}

}  // namespace krelm
