// Shape families: decoding ϑ, the inner fit at ϑ and the family terms of the score.
#include "shape_families.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "../family/negbin.hpp"
#include "../family/special_functions.hpp"
#include "../family/tdist.hpp"
#include "../family/tweedie.hpp"
#include "../internal_fault.hpp"

namespace krelm {

namespace {

// Splits ϑ by the kind's shape count: the trailing entries decode the PIRLS family and the leading
// ones are ρ. With two penalties and TDist, a ϑ of length 4 gives ρ = (ϑ₀, ϑ₁) and shapes = (ϑ₂,
// ϑ₃). A null start_eta lets pirls use its own start.
Expected<InnerFit> pirls_at(const ScoreContext& context, FamilyKind kind, const Vector& joint,
                            const Vector* start_eta) {
  const std::size_t shapes = shape_component_count(kind);
  return pirls(context.inner_data(), shape_pirls_family(kind, shape_part(joint, shapes)),
               rho_part(joint, shapes), context.settings, start_eta);
}

}  // namespace

// Takes the first size − shape_count entries, so shape_count must not exceed the length of ϑ; with
// shape_count 0 all of ϑ is ρ.
Vector rho_part(const Vector& joint, std::size_t shape_count) {
  return joint.head(joint.size() - static_cast<Eigen::Index>(shape_count));
}

Vector shape_part(const Vector& joint, std::size_t shape_count) {
  return joint.tail(static_cast<Eigen::Index>(shape_count));
}

// Decodes only what PIRLS needs. NegBin gets θ = exp(s₀), so s₀ = 0 gives θ = 1. TDist gets both ν
// and σ². Tweedie gets the power alone, because φ reaches the score through score_scale, not
// through the inner fit.
PirlsFamily shape_pirls_family(FamilyKind kind, const Vector& shapes) {
  // A non-shape kind hits internal_fault in shape_kind_of before any shapes(i) is read.
  switch (shape_kind_of(kind, "shape_pirls_family")) {
    case ShapeKind::NegBin:
      return PirlsFamily{.kind = kind, .theta = std::exp(shapes(0))};
    case ShapeKind::TDist: {
      const TDistParams params = tdist_params_from(shapes(0), shapes(1));
      return PirlsFamily{.kind = kind, .nu = params.nu, .sigma2 = params.sigma2};
    }
    case ShapeKind::Tweedie:
      return PirlsFamily{.kind = kind, .power = tweedie_params_from(shapes(0), shapes(1)).power};
  }
  std::unreachable();
}

Expected<InnerFit> NegBinShape::fit_from(const ScoreContext& context, const Vector& joint,
                                         const Vector* start_eta) const {
  return pirls_at(context, FamilyKind::NegBin, joint, start_eta);
}
// With φ_V = 1 the score uses the penalised deviance unscaled.
double NegBinShape::score_scale(const Vector& /*joint*/) const { return 1.0; }
// Only the last entry of ϑ, log θ, is read, to match shape_count() = 1.
double NegBinShape::saturated_loglik(const ScoreContext& context, const Vector& joint) const {
  return shape_saturated_loglik(FamilyKind::NegBin, shape_part(joint, 1), context.y);
}

Expected<InnerFit> TDistShape::fit_from(const ScoreContext& context, const Vector& joint,
                                        const Vector* start_eta) const {
  return pirls_at(context, FamilyKind::TDist, joint, start_eta);
}
double TDistShape::score_scale(const Vector& /*joint*/) const { return 1.0; }
double TDistShape::saturated_loglik(const ScoreContext& context, const Vector& joint) const {
  return shape_saturated_loglik(FamilyKind::TDist, shape_part(joint, 2), context.y);
}

Expected<InnerFit> TweedieShape::fit_from(const ScoreContext& context, const Vector& joint,
                                          const Vector* start_eta) const {
  return pirls_at(context, FamilyKind::Tweedie, joint, start_eta);
}
namespace {
// Decodes both Tweedie shape components; used only by analytic_shape_score_gradient below.
TweedieParams tweedie_params_of(const Vector& joint) {
  const Vector shapes = shape_part(joint, 2);
  return tweedie_params_from(shapes(0), shapes(1));
}
}  // namespace

// φ_V comes from the same decoding that shape_score_scale and shape_reported_scale use, so the
// score and the reported scale agree.
double TweedieShape::score_scale(const Vector& joint) const {
  return shape_score_scale(FamilyKind::Tweedie, shape_part(joint, 2));
}
double TweedieShape::saturated_loglik(const ScoreContext& context, const Vector& joint) const {
  return shape_saturated_loglik(FamilyKind::Tweedie, shape_part(joint, 2), context.y);
}
// Evaluates at the given μ and penalised deviance without refitting, which is what lets
// eval_grad_frozen_beta difference it without new fits.
std::optional<Vector> TweedieShape::analytic_shape_score_gradient(const ScoreContext& context,
                                                                  const Vector& mu,
                                                                  const Vector& joint,
                                                                  double penalised_deviance) const {
  const TweedieParams params = tweedie_params_of(joint);
  // m = n − M_p, so the score's −(M_p/2)·ln φ term enters as −½·(n − m).
  const double count =
      static_cast<double>(context.n()) - static_cast<double>(context.null_space_dim);
  const auto gradient =
      tweedie_shape_gradient(context.y, mu, params.power, params.phi, penalised_deviance, count);
  // One entry per shape component, in the order tweedie_shape_gradient returns them.
  return Vector{{gradient[0], gradient[1]}};
}

// With R categories, the last R − 2 entries of ϑ are thresholds and the rest are ρ. For R = 5 and
// two penalties, ϑ has length 5: ρ = ϑ₀..ϑ₁ and the thresholds are ϑ₂..ϑ₄. n_cats must be at least
// 2, or the unsigned subtraction wraps.
Expected<InnerFit> ocat_inner_fit(const ScoreContext& context, std::size_t n_cats,
                                  const Vector& joint, const Vector* start_eta) {
  const std::size_t shapes = n_cats - 2;
  // Copies the thresholds into a std::vector for the Newton solver. Of the context's settings,
  // only max_iter and tol are passed on.
  const std::vector<double> thresholds(joint.end() - static_cast<std::ptrdiff_t>(shapes),
                                       joint.end());
  return ocat_newton_fit(
      context.inner_data(), n_cats, thresholds, rho_part(joint, shapes),
      OcatNewtonSettings{.max_iter = context.settings.max_iter, .tol = context.settings.tol},
      start_eta);
}

Expected<InnerFit> OcatShape::fit_from(const ScoreContext& context, const Vector& joint,
                                       const Vector* start_eta) const {
  return ocat_inner_fit(context, n_cats_, joint, start_eta);
}
std::size_t OcatShape::shape_count() const { return n_cats_ - 2; }
double OcatShape::score_scale(const Vector& /*joint*/) const { return 1.0; }
// Ocat adds no saturated term to the score, so ls is zero whatever ϑ holds.
double OcatShape::saturated_loglik(const ScoreContext& /*context*/, const Vector& /*joint*/) const {
  return 0.0;
}

// These fixed counts match the shape_part lengths each family's methods read above.
std::size_t NegBinShape::shape_count() const { return 1; }
std::size_t TDistShape::shape_count() const { return 2; }
std::size_t TweedieShape::shape_count() const { return 2; }

// The t log density at r = 0 is lnΓ((ν+1)/2) − lnΓ(ν/2) − ½·ln(πνσ²). Without the lnΓ
// ratio, which grows like ½·ln(ν/2), the score rewards small ν and the search runs to the
// boundary ν → 2 on ordinary data (a t₄ sample of 2,000 rows gave ν̂ = 2.000001); with it
// ν is estimated (4.8 on that sample).
double shape_saturated_loglik(FamilyKind kind, const Vector& shapes, const Vector& y) {
  // Each case decodes the shapes the same way shape_pirls_family does, so ls is evaluated at the
  // same parameters as the fit.
  switch (shape_kind_of(kind, "shape_saturated_loglik")) {
    case ShapeKind::NegBin:
      return negbin_saturated_loglik(y, std::exp(shapes(0)));
    case ShapeKind::TDist: {
      const TDistParams params = tdist_params_from(shapes(0), shapes(1));
      const auto n = static_cast<double>(y.size());
      return tdist_saturated_loglik(static_cast<std::size_t>(y.size()), params.nu, params.sigma2) +
             n * (ln_gamma((params.nu + 1.0) / 2.0) - ln_gamma(params.nu / 2.0));
    }
    // Sums the per-observation saturated log density over y with no prior weights; an empty y
    // gives 0.
    case ShapeKind::Tweedie: {
      const TweedieParams params = tweedie_params_from(shapes(0), shapes(1));
      double total = 0.0;
      for (const double value : y) {
        total += tweedie_log_density_saturated(params.power, params.phi, value);
      }
      return total;
    }
  }
  std::unreachable();
}

// Any non-shape kind faults before the shapes are read; otherwise the result is 1 unless the kind
// is Tweedie.
double shape_score_scale(FamilyKind kind, const Vector& shapes) {
  return shape_kind_of(kind, "shape_score_scale") == ShapeKind::Tweedie
             ? tweedie_params_from(shapes(0), shapes(1)).phi
             : 1.0;
}

// NegBin and TDist both return exp of the first shape component; Tweedie returns its decoded φ.
double shape_reported_scale(FamilyKind kind, const Vector& shapes) {
  switch (shape_kind_of(kind, "shape_reported_scale")) {
    case ShapeKind::NegBin:
    case ShapeKind::TDist:
      return std::exp(shapes(0));
    case ShapeKind::Tweedie:
      return tweedie_params_from(shapes(0), shapes(1)).phi;
  }
  std::unreachable();
}

// Reuses the reported φ for Tweedie so that vcov and the reported scale share one value.
double shape_covariance_scale(FamilyKind kind, const Vector& shapes) {
  return shape_kind_of(kind, "shape_covariance_scale") == ShapeKind::Tweedie
             ? shape_reported_scale(kind, shapes)
             : 1.0;
}

// Ocat is not built here: OcatShape needs n_cats, and Ocat makes shape_kind_of fault.
std::unique_ptr<ShapeFamily> make_shape_family(FamilyKind kind) {
  switch (shape_kind_of(kind, "make_shape_family")) {
    case ShapeKind::NegBin:
      return std::make_unique<NegBinShape>();
    case ShapeKind::TDist:
      return std::make_unique<TDistShape>();
    case ShapeKind::Tweedie:
      return std::make_unique<TweedieShape>();
  }
  std::unreachable();
}

// Every FamilyKind is listed with no default, so a new kind that is left out triggers a
// switch-coverage warning, not a silent mapping.
ShapeKind shape_kind_of(FamilyKind kind, const char* caller) {
  switch (kind) {
    case FamilyKind::NegBin:
      return ShapeKind::NegBin;
    case FamilyKind::TDist:
      return ShapeKind::TDist;
    case FamilyKind::Tweedie:
      return ShapeKind::Tweedie;
    case FamilyKind::Gaussian:
    case FamilyKind::Bernoulli:
    case FamilyKind::Poisson:
    case FamilyKind::QuasiPoisson:
    case FamilyKind::QuasiBinomial:
    case FamilyKind::Gamma:
    case FamilyKind::InverseGaussian:
    case FamilyKind::Ocat:
    case FamilyKind::Elf:
      internal_fault(std::string(caller) +
                     ": not a shape-aware family: " + std::string(display_name(kind)));
  }
  std::unreachable();
}

// Read from the family table's shape_names, so this count and the order used by
// natural_shape_values follow that table.
std::size_t shape_component_count(FamilyKind kind) { return traits_of(kind).shape_names.size(); }

// Undoes the log encodings: for NegBin, s₀ = ln 2 gives θ = 2.
std::vector<double> natural_shape_values(FamilyKind kind, const Vector& shapes) {
  switch (shape_kind_of(kind, "natural_shape_values")) {
    case ShapeKind::NegBin:
      return {std::exp(shapes(0))};
    case ShapeKind::TDist: {
      const TDistParams params = tdist_params_from(shapes(0), shapes(1));
      return {params.nu, params.sigma2};
    }
    case ShapeKind::Tweedie: {
      const TweedieParams params = tweedie_params_from(shapes(0), shapes(1));
      return {params.power, params.phi};
    }
  }
  std::unreachable();
}

}  // namespace krelm
