// The typed response family and the family table: for every family its name in messages,
// its link, the fit path that serves it, its response domain and the names `fit` accepts.
// A new family adds an enumerator, one row of `family_row` and its own file; the compiler
// flags every switch over FamilyKind that has not learnt it (no switch has a default).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace krelm {

enum class LinkKind { Identity, Log, Logit };

/// Values are contiguous from 0 (the table below is checked against that at compile time).
enum class FamilyKind : std::uint8_t {
  Gaussian,
  Bernoulli,
  Poisson,
  QuasiPoisson,
  QuasiBinomial,
  Gamma,
  InverseGaussian,
  NegBin,
  TDist,
  Tweedie,
  Ocat,
  Elf,
};

/// The fit path of a family: the driver, and whether `fit` builds the design for it.
enum class FitDriver {
  Glm,         ///< seven exponential families, single-smooth or additive
  ShapeAware,  ///< NegBin, TDist, Tweedie: smoothing and shape parameters jointly
  Ocat,        ///< ordered categorical: smoothing parameter and thresholds jointly
  Quantile,    ///< extended log-F with its warm start and tuning
};

/// The responses a family accepts, checked row by row before fitting.
enum class ResponseDomain {
  AnyReal,       ///< no check
  NonNegative,   ///< "{family} requires y ≥ 0"; a NaN passes
  Positive,      ///< "{family} requires y > 0"; a NaN passes
  UnitInterval,  ///< "{family} requires y in [0, 1]"; a NaN fails
  Categories,    ///< the ordered categorical driver's own check against R
};

/// Where the reported scale φ̂ (also the factor of vcov) comes from. Each driver computes
/// the value its own way (from fitted values, or from sums accumulated over passes).
enum class ScaleRule {
  PenalisedResidual,  ///< Gaussian: penalised RSS/(n − M_p)
  Unit,               ///< Poisson, Bernoulli: φ = 1
  Pearson,            ///< quasi families, Gamma, inverse Gaussian: Pearson χ²/(n − edf)
  ShapeParameter,     ///< NegBin θ, TDist σ², Tweedie φ: the fitted shape parameter
  DriverOwn,          ///< ordered categorical and ELF: fixed by their own drivers
};

struct FamilyTraits {
  FamilyKind kind;
  std::string_view display_name;  ///< in messages: "Poisson", "NegBin", "ELF", ...
  LinkKind link;
  FitDriver driver;
  ResponseDomain response_domain;
  std::span<const std::string_view> accepted_names;  ///< matched exactly by `fit`
  ScaleRule scale;
};

namespace family_names {
inline constexpr std::array<std::string_view, 1> gaussian = {"gaussian"};
inline constexpr std::array<std::string_view, 2> bernoulli = {"bernoulli", "binomial"};
inline constexpr std::array<std::string_view, 1> poisson = {"poisson"};
inline constexpr std::array<std::string_view, 1> quasipoisson = {"quasipoisson"};
inline constexpr std::array<std::string_view, 1> quasibinomial = {"quasibinomial"};
inline constexpr std::array<std::string_view, 1> gamma = {"gamma"};
inline constexpr std::array<std::string_view, 2> inverse_gaussian = {"inverse_gaussian",
                                                                     "inverse.gaussian"};
inline constexpr std::array<std::string_view, 2> negbin = {"negbin", "nb"};
inline constexpr std::array<std::string_view, 2> tdist = {"tdist", "scat"};
inline constexpr std::array<std::string_view, 2> tweedie = {"tweedie", "tw"};
inline constexpr std::array<std::string_view, 1> ocat = {"ocat"};
inline constexpr std::array<std::string_view, 2> elf = {"elf", "quantile"};
}  // namespace family_names

/// The row of `kind`; nothing for a value that names no family.
constexpr std::optional<FamilyTraits> family_row(FamilyKind kind) {
  using enum FamilyKind;
  using Driver = FitDriver;
  using enum ResponseDomain;
  using Link = LinkKind;
  using Scale = ScaleRule;
  namespace names = family_names;
  switch (kind) {
    case Gaussian:
      return FamilyTraits{kind,    "Gaussian",      Link::Identity,          Driver::Glm,
                          AnyReal, names::gaussian, Scale::PenalisedResidual};
    case Bernoulli:
      return FamilyTraits{kind,         "Bernoulli",      Link::Logit, Driver::Glm,
                          UnitInterval, names::bernoulli, Scale::Unit};
    case Poisson:
      return FamilyTraits{kind,        "Poisson",      Link::Log,  Driver::Glm,
                          NonNegative, names::poisson, Scale::Unit};
    case QuasiPoisson:
      return FamilyTraits{kind,        "QuasiPoisson",      Link::Log,     Driver::Glm,
                          NonNegative, names::quasipoisson, Scale::Pearson};
    case QuasiBinomial:
      return FamilyTraits{kind,         "QuasiBinomial",      Link::Logit,   Driver::Glm,
                          UnitInterval, names::quasibinomial, Scale::Pearson};
    case Gamma:
      return FamilyTraits{kind,     "Gamma",      Link::Log,     Driver::Glm,
                          Positive, names::gamma, Scale::Pearson};
    case InverseGaussian:
      return FamilyTraits{kind,     "InverseGaussian",       Link::Log,     Driver::Glm,
                          Positive, names::inverse_gaussian, Scale::Pearson};
    case NegBin:
      return FamilyTraits{kind,
                          "NegBin",
                          Link::Log,
                          Driver::ShapeAware,
                          NonNegative,
                          names::negbin,
                          Scale::ShapeParameter};
    case TDist:
      return FamilyTraits{kind,    "TDist",      Link::Identity,       Driver::ShapeAware,
                          AnyReal, names::tdist, Scale::ShapeParameter};
    case Tweedie:
      return FamilyTraits{kind,
                          "Tweedie",
                          Link::Log,
                          Driver::ShapeAware,
                          NonNegative,
                          names::tweedie,
                          Scale::ShapeParameter};
    case Ocat:
      return FamilyTraits{kind,       "Ocat",      Link::Identity,  Driver::Ocat,
                          Categories, names::ocat, Scale::DriverOwn};
    case Elf:
      return FamilyTraits{kind,    "ELF",      Link::Identity,  Driver::Quantile,
                          AnyReal, names::elf, Scale::DriverOwn};
  }
  return std::nullopt;
}

inline constexpr std::size_t family_count = 12;

/// Every family, in declaration order.
inline constexpr std::array<FamilyKind, family_count> all_families = [] {
  std::array<FamilyKind, family_count> kinds{};
  for (std::size_t i = 0; i < family_count; ++i) {
    kinds[i] = static_cast<FamilyKind>(i);
  }
  return kinds;
}();

// Each value below family_count has its own row, and no value beyond it names a family.
static_assert([] {
  for (const FamilyKind kind : all_families) {
    const auto row = family_row(kind);
    if (!row || row->kind != kind || row->accepted_names.empty()) {
      return false;
    }
  }
  return !family_row(static_cast<FamilyKind>(family_count)).has_value();
}());

/// The row of a family (every FamilyKind value has one).
[[nodiscard]] const FamilyTraits& traits_of(FamilyKind kind);

/// The family `fit` accepts under `name` (exact, case-sensitive), or nothing.
[[nodiscard]] std::optional<FamilyKind> family_named(std::string_view name);

[[nodiscard]] LinkKind link_kind_of(FamilyKind kind);

/// Name used in messages: "Poisson", "QuasiPoisson", "NegBin", "ELF", ...
[[nodiscard]] std::string_view display_name(FamilyKind kind);

/// A family with its parameters; only the fields of `kind` are meaningful.
struct Family {
  FamilyKind kind = FamilyKind::Gaussian;
  double theta = 2.0;              ///< NegBin overdispersion θ
  double nu = 5.0;                 ///< TDist degrees of freedom
  double sigma2 = 1.0;             ///< TDist scale σ²
  double power = 1.5;              ///< Tweedie p
  double phi = 1.0;                ///< Tweedie dispersion φ
  std::size_t n_cats = 0;          ///< Ocat R
  std::vector<double> thresholds;  ///< Ocat log-gap thresholds, R − 2 of them
  double tau = 0.5;                ///< ELF quantile level
  double elf_sigma = 0.0;          ///< ELF loss scale (0: chosen by the driver)
  double elf_lambda = 0.0;         ///< ELF sharpness (0: chosen by the driver)
};

}  // namespace krelm
