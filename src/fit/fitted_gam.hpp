// The fit result record. Owns all its data; never modified after a driver or the
// deserialiser has built it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "../design/predictor.hpp"
#include "../family/family.hpp"
#include "../matrix.hpp"
#include "family_record.hpp"
#include "term_record.hpp"

namespace krelm {

/// Which fitting method produced a record: the nested search of the default method, or the
/// few-passes method that chooses ρ on each iteration's working linear model.
enum class FitMethod { Default, Fast };

/// Fourteen fields in declaration order (also the order of the serialised keys), then the
/// optional ones. Invariants: vcov is p × p with p = beta.size(); rho, lambda, edf_per_term
/// have equal lengths; the predictor rebuilds p columns; `terms` is term_records of the
/// predictor, λ and edf_per_term.
struct FittedGam {
  Vector beta;
  Vector rho;
  Vector lambda;
  double scale = 0.0;
  double edf_total = 0.0;
  Vector edf_per_term;
  std::uint64_t n = 0;
  std::uint64_t n_iters = 0;
  bool converged = false;
  double reml_value = 0.0;
  Predictor predictor;
  RowMatrix vcov;
  LinkKind link_kind = LinkKind::Identity;
  Vector shape_params;
  FitMethod method = FitMethod::Default;  ///< stored only when not Default, so older bytes read
  /// The family and its given options; absent in a record read from bytes written before
  /// fits kept them, and from a first-format frame (a fit of the first kinds only, whose
  /// frame keeps its bytes).
  std::optional<FamilyRecord> family;
  std::vector<TermRecord> terms;  ///< one per term, in the order the caller listed them
};

}  // namespace krelm
