// The one core entry of a fit: a typed request in, a FittedGam or an error out. It matches
// the family name in the family table, checks the family's parameters, builds the additive
// design (`fit`'s single smooth is its one term), checks the data and calls the family's
// driver, in the order the messages users see depend on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "../design/additive_design.hpp"
#include "../error.hpp"
#include "../matrix.hpp"
#include "../outer/outer_newton.hpp"
#include "fit_data.hpp"
#include "fitted_gam.hpp"

namespace krelm {

/// One smooth of column 0 of x, named as in the single-smooth design table; fitted as the one
/// additive term of that kind, and kept with that term's predictor alone.
struct SingleSmoothSpec {
  std::string design = "cr";
  std::uint64_t k = 10;
};

/// Several terms laid out after the intercept; every family.
struct AdditiveSpec {
  std::vector<TermSpec> terms;
  std::vector<std::string> labels;  ///< the terms as the caller wrote them; may be empty
};

using SmoothSpec = std::variant<SingleSmoothSpec, AdditiveSpec>;

/// The family parameters as given; absent ones take the family's default. Each family reads
/// only its own (θ for NegBin, ν and σ² for TDist, p and φ for Tweedie, R for Ocat, τ, σ
/// and λ for ELF).
struct FamilyParameters {
  std::optional<double> theta;
  std::optional<double> nu;
  std::optional<double> sigma2;
  std::optional<double> tweedie_p;
  std::optional<double> tweedie_phi;
  std::optional<std::uint64_t> r;
  std::optional<double> tau;
  std::optional<double> elf_sigma;
  std::optional<double> elf_lambda;
};

/// Controls of how the model is fitted, beside the model itself; each absent one leaves the
/// fit exactly as it is without it.
struct FitControls {
  FitMethod method = FitMethod::Default;  ///< Fast: a few passes over the data
  /// ε of a fixed ridge ε·Σβ_c² over every coefficient but the intercept, one block per
  /// term, held at its weight (not searched): it keeps a fit finite when a term separates
  /// binomial classes or columns of different terms are collinear. Exponential families,
  /// default method only; an additive design is then not refused for overlapping terms.
  std::optional<double> ridge;
};

/// A fit: the family by name with its options, the data, the model and the controls.
struct FitRequest {
  std::string family_name;  ///< matched exactly against the names of the family table
  FamilyParameters parameters;
  MatrixRef x;   ///< n × d covariates, borrowed through their strides
  FitData data;  ///< y, weights and offset, owned by the fit; x_rows is set from x
  SmoothSpec smooth;
  FitControls controls = {};
};

/// The starting shape components of a fast fit of `kind` from the caller's parameters, on
/// the iterated scale (empty for the exponential families), checked as `fit` checks them.
/// Errors: InvalidParameter with `fit`'s messages.
[[nodiscard]] Expected<Vector> fast_start_shapes(FamilyKind kind,
                                                 const FamilyParameters& parameters);

/// An upper bound on the width of the request's model matrix, from the request alone: one
/// column for the intercept, k per smooth, k_a·k_b per tensor term (each k at most the row
/// count), one per linear column, and the row count for a random-effect or factor term, whose
/// levels are not yet counted.
[[nodiscard]] std::uint64_t model_width_bound(const FitRequest& request);

/// model_width_bound with the distinct values of each column counted as `levels` says: one
/// column per level of a random-effect or factor term, and a smooth's k at most its
/// column's count.
[[nodiscard]] std::uint64_t model_width(const FitRequest& request, const LevelCount& levels);

/// Fits the request. `between_iterations` runs between outer iterations (and may abandon
/// the fit by throwing). Errors: InvalidParameter for a given offset of the wrong length or
/// with a non-finite value, checked first; for an unknown family name, family parameters, the
/// design name, term columns and data; then the design builders' and the driver's errors. A
/// search that does not converge is no error: the fit says converged = false.
[[nodiscard]] Expected<FittedGam> fit_request(FitRequest request,
                                              const IterationHook& between_iterations = {});

}  // namespace krelm
