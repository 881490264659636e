// The families the shape score is instantiated with, each decoding its shape components
// from ϑ = (ρ₁, …, ρ_m, s₁, …): negative binomial (log θ), scaled t (log σ², log(ν − 2)), Tweedie
// (log φ, logit-like power) and the ordered categorical family (R − 2 log-gap thresholds).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "../family/family.hpp"
#include "../inner/ocat_newton.hpp"
#include "../inner/pirls.hpp"
#include "shape_aware.hpp"

namespace krelm {

/// NegBin: ϑ = (ρ, log θ); PIRLS at θ; φ_V = 1.
class NegBinShape final : public ShapeFamily {
 public:
  [[nodiscard]] Expected<InnerFit> fit_from(const ScoreContext& context, const Vector& joint,
                                            const Vector* start_eta) const override;
  [[nodiscard]] std::size_t shape_count() const override;
  [[nodiscard]] double score_scale(const Vector& joint) const override;
  [[nodiscard]] double saturated_loglik(const ScoreContext& context,
                                        const Vector& joint) const override;
};

/// TDist: ϑ = (ρ, log σ², log(ν − 2)); PIRLS at (ν, σ²); φ_V = 1; ls includes the lnΓ
/// normalising terms of the t density, so that ν is identified.
class TDistShape final : public ShapeFamily {
 public:
  [[nodiscard]] Expected<InnerFit> fit_from(const ScoreContext& context, const Vector& joint,
                                            const Vector* start_eta) const override;
  [[nodiscard]] std::size_t shape_count() const override;
  [[nodiscard]] double score_scale(const Vector& joint) const override;
  [[nodiscard]] double saturated_loglik(const ScoreContext& context,
                                        const Vector& joint) const override;
};

/// Tweedie: ϑ = (ρ, log φ, θ_p); PIRLS at p; φ_V = φ; analytic shape gradient.
class TweedieShape final : public ShapeFamily {
 public:
  [[nodiscard]] Expected<InnerFit> fit_from(const ScoreContext& context, const Vector& joint,
                                            const Vector* start_eta) const override;
  [[nodiscard]] std::size_t shape_count() const override;
  [[nodiscard]] double score_scale(const Vector& joint) const override;
  [[nodiscard]] double saturated_loglik(const ScoreContext& context,
                                        const Vector& joint) const override;
  [[nodiscard]] bool has_analytic_shape_grad() const override { return true; }
  [[nodiscard]] std::optional<Vector> analytic_shape_score_gradient(
      const ScoreContext& context, const Vector& mu, const Vector& joint,
      double penalised_deviance) const override;
};

/// Ocat: ϑ = (ρ, θ₁, …, θ_{R−2}); the Newton solver at those thresholds; φ_V = 1, ls = 0.
class OcatShape final : public ShapeFamily {
 public:
  explicit OcatShape(std::size_t n_cats) : n_cats_(n_cats) {}
  [[nodiscard]] Expected<InnerFit> fit_from(const ScoreContext& context, const Vector& joint,
                                            const Vector* start_eta) const override;
  [[nodiscard]] std::size_t shape_count() const override;
  [[nodiscard]] double score_scale(const Vector& joint) const override;
  [[nodiscard]] double saturated_loglik(const ScoreContext& context,
                                        const Vector& joint) const override;

 private:
  std::size_t n_cats_;
};

/// ρ, the leading entries of ϑ before its last `shape_count` shape components.
[[nodiscard]] Vector rho_part(const Vector& joint, std::size_t shape_count);

/// The last `shape_count` entries of ϑ, the shape components.
[[nodiscard]] Vector shape_part(const Vector& joint, std::size_t shape_count);

/// The PIRLS family with the parameters decoded from the shape components (NegBin, TDist,
/// Tweedie).
[[nodiscard]] PirlsFamily shape_pirls_family(FamilyKind kind, const Vector& shapes);

/// ls of NegBin, TDist or Tweedie at the shape components, summed over `y` without prior
/// weights: the saturated log-likelihood of the score.
[[nodiscard]] double shape_saturated_loglik(FamilyKind kind, const Vector& shapes, const Vector& y);

/// φ_V of the score at the shape components: 1 for NegBin and TDist, φ for Tweedie.
[[nodiscard]] double shape_score_scale(FamilyKind kind, const Vector& shapes);

/// The reported scale of a fit: θ, σ² or φ (floored). Only Tweedie's is a dispersion.
[[nodiscard]] double shape_reported_scale(FamilyKind kind, const Vector& shapes);

/// The factor of vcov = factor·A⁻¹: φ for Tweedie, whose A is XᵀWX + S_λ in units of φ;
/// 1 for NegBin and TDist, whose A is already the penalised information (the negative
/// binomial variance μ + μ²/θ and the t information (ν + 1)/((ν + 3)σ²) sit in W).
[[nodiscard]] double shape_covariance_scale(FamilyKind kind, const Vector& shapes);

/// The shape family of NegBin, TDist or Tweedie; another kind is an internal fault.
[[nodiscard]] std::unique_ptr<ShapeFamily> make_shape_family(FamilyKind kind);

/// Number of shape components: 1 for NegBin, 2 for TDist and Tweedie, 0 for the others.
[[nodiscard]] std::size_t shape_component_count(FamilyKind kind);

/// The shape parameters on their natural scale, in the order of the family row's
/// `shape_names`: θ (NegBin), ν and σ² (TDist), p and φ (Tweedie), decoded as the fit does.
[[nodiscard]] std::vector<double> natural_shape_values(FamilyKind kind, const Vector& shapes);

/// The families whose shape parameters are searched jointly with ρ through PIRLS.
enum class ShapeKind { NegBin, TDist, Tweedie };

/// The shape kind of a family; any other family is a broken invariant (internal fault)
/// reported with `caller` in its text.
[[nodiscard]] ShapeKind shape_kind_of(FamilyKind kind, const char* caller);

/// The Ocat inner fit at ϑ: the last R − 2 entries are the thresholds, the rest is ρ.
[[nodiscard]] Expected<InnerFit> ocat_inner_fit(const ScoreContext& context, std::size_t n_cats,
                                                const Vector& joint,
                                                const Vector* start_eta = nullptr);

}  // namespace krelm
