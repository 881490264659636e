// The typed response family and the family table: for every family its name in messages,
// its link, the fit path that serves it, its response domain, the names `fit` accepts, the
// options it reads and its shape parameters. The Python layer reads this table too, so a
// family is described in one place.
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
  bool scale_estimated;  ///< the term tests read t and F (true) or z and χ² (false)
  std::span<const std::string_view> options;      ///< keyword options the family reads
  std::span<const std::string_view> shape_names;  ///< fitted shape parameters, natural scale
};

namespace family_names {
inline constexpr std::array<std::string_view, 1> gaussian = {"gaussian"};
inline constexpr std::array<std::string_view, 2> bernoulli = {"binomial", "bernoulli"};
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

/// The keyword options of each family, and the names of its fitted shape parameters.
namespace family_options {
inline constexpr std::array<std::string_view, 0> none = {};
inline constexpr std::array<std::string_view, 1> negbin = {"theta"};
inline constexpr std::array<std::string_view, 2> tdist = {"nu", "sigma2"};
inline constexpr std::array<std::string_view, 2> tweedie = {"tweedie_p", "tweedie_phi"};
inline constexpr std::array<std::string_view, 1> ocat = {"r"};
inline constexpr std::array<std::string_view, 3> elf = {"tau", "elf_sigma", "elf_lambda"};
inline constexpr std::array<std::string_view, 1> negbin_shapes = {"theta"};
inline constexpr std::array<std::string_view, 2> tdist_shapes = {"nu", "sigma2"};
inline constexpr std::array<std::string_view, 2> tweedie_shapes = {"p", "phi"};
}  // namespace family_options

/// The row of `kind`; nothing for a value that names no family.
constexpr std::optional<FamilyTraits> family_row(FamilyKind kind) {
  using enum FamilyKind;
  using Driver = FitDriver;
  using enum ResponseDomain;
  using Link = LinkKind;
  using Scale = ScaleRule;
  namespace names = family_names;
  namespace options = family_options;
  switch (kind) {
    case Gaussian:
      return FamilyTraits{.kind = kind,
                          .display_name = "Gaussian",
                          .link = Link::Identity,
                          .driver = Driver::Glm,
                          .response_domain = AnyReal,
                          .accepted_names = names::gaussian,
                          .scale = Scale::PenalisedResidual,
                          .scale_estimated = true,
                          .options = options::none,
                          .shape_names = options::none};
    case Bernoulli:
      return FamilyTraits{.kind = kind,
                          .display_name = "Bernoulli",
                          .link = Link::Logit,
                          .driver = Driver::Glm,
                          .response_domain = UnitInterval,
                          .accepted_names = names::bernoulli,
                          .scale = Scale::Unit,
                          .scale_estimated = false,
                          .options = options::none,
                          .shape_names = options::none};
    case Poisson:
      return FamilyTraits{.kind = kind,
                          .display_name = "Poisson",
                          .link = Link::Log,
                          .driver = Driver::Glm,
                          .response_domain = NonNegative,
                          .accepted_names = names::poisson,
                          .scale = Scale::Unit,
                          .scale_estimated = false,
                          .options = options::none,
                          .shape_names = options::none};
    case QuasiPoisson:
      return FamilyTraits{.kind = kind,
                          .display_name = "QuasiPoisson",
                          .link = Link::Log,
                          .driver = Driver::Glm,
                          .response_domain = NonNegative,
                          .accepted_names = names::quasipoisson,
                          .scale = Scale::Pearson,
                          .scale_estimated = true,
                          .options = options::none,
                          .shape_names = options::none};
    case QuasiBinomial:
      return FamilyTraits{.kind = kind,
                          .display_name = "QuasiBinomial",
                          .link = Link::Logit,
                          .driver = Driver::Glm,
                          .response_domain = UnitInterval,
                          .accepted_names = names::quasibinomial,
                          .scale = Scale::Pearson,
                          .scale_estimated = true,
                          .options = options::none,
                          .shape_names = options::none};
    case Gamma:
      return FamilyTraits{.kind = kind,
                          .display_name = "Gamma",
                          .link = Link::Log,
                          .driver = Driver::Glm,
                          .response_domain = Positive,
                          .accepted_names = names::gamma,
                          .scale = Scale::Pearson,
                          .scale_estimated = true,
                          .options = options::none,
                          .shape_names = options::none};
    case InverseGaussian:
      return FamilyTraits{.kind = kind,
                          .display_name = "InverseGaussian",
                          .link = Link::Log,
                          .driver = Driver::Glm,
                          .response_domain = Positive,
                          .accepted_names = names::inverse_gaussian,
                          .scale = Scale::Pearson,
                          .scale_estimated = true,
                          .options = options::none,
                          .shape_names = options::none};
    case NegBin:
      return FamilyTraits{.kind = kind,
                          .display_name = "NegBin",
                          .link = Link::Log,
                          .driver = Driver::ShapeAware,
                          .response_domain = NonNegative,
                          .accepted_names = names::negbin,
                          .scale = Scale::ShapeParameter,
                          .scale_estimated = false,
                          .options = options::negbin,
                          .shape_names = options::negbin_shapes};
    case TDist:
      return FamilyTraits{.kind = kind,
                          .display_name = "TDist",
                          .link = Link::Identity,
                          .driver = Driver::ShapeAware,
                          .response_domain = AnyReal,
                          .accepted_names = names::tdist,
                          .scale = Scale::ShapeParameter,
                          .scale_estimated = true,
                          .options = options::tdist,
                          .shape_names = options::tdist_shapes};
    case Tweedie:
      return FamilyTraits{.kind = kind,
                          .display_name = "Tweedie",
                          .link = Link::Log,
                          .driver = Driver::ShapeAware,
                          .response_domain = NonNegative,
                          .accepted_names = names::tweedie,
                          .scale = Scale::ShapeParameter,
                          .scale_estimated = true,
                          .options = options::tweedie,
                          .shape_names = options::tweedie_shapes};
    case Ocat:
      return FamilyTraits{.kind = kind,
                          .display_name = "Ocat",
                          .link = Link::Identity,
                          .driver = Driver::Ocat,
                          .response_domain = Categories,
                          .accepted_names = names::ocat,
                          .scale = Scale::DriverOwn,
                          .scale_estimated = false,
                          .options = options::ocat,
                          .shape_names = options::none};
    case Elf:
      return FamilyTraits{.kind = kind,
                          .display_name = "ELF",
                          .link = Link::Identity,
                          .driver = Driver::Quantile,
                          .response_domain = AnyReal,
                          .accepted_names = names::elf,
                          .scale = Scale::DriverOwn,
                          .scale_estimated = false,
                          .options = options::elf,
                          .shape_names = options::none};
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

/// The link's name as frames store it: "Identity", "Log" or "Logit".
[[nodiscard]] std::string_view link_kind_name(LinkKind kind);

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
