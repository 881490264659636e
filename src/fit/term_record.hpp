// The record of a fit's terms: for each term as the caller listed it, its kind, the covariate
// columns it reads, its coefficients, its penalties with their λ, and its effective degrees
// of freedom. Derived once from the predictor and the fitted λ and edf, so a record read back
// from stored bytes tells the same as the fit that wrote it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../design/predictor.hpp"
#include "../matrix.hpp"

namespace krelm {

struct TermRecord {
  std::string label;                   ///< as the caller wrote it, else kind and columns
  std::string_view kind;               ///< as the term list names it: "cr", "te", "factor", …
  std::vector<std::uint64_t> columns;  ///< covariate columns read (a `by` column last)
  std::optional<std::uint64_t> by;     ///< the `by` column of a varying-coefficient term
  std::uint64_t first = 0;             ///< coefficients [first, last) of β
  std::uint64_t last = 0;
  std::vector<std::uint64_t> penalties;  ///< indices into ρ, λ and the per-penalty edf
  Vector lambda;                         ///< λ of those penalties, in order
  /// width − Σ_k λ_k tr(A⁻¹S_k) over the term's penalties: the per-penalty edf
  /// (penalised rows − λ_k tr(A⁻¹S_k)) summed, less the width once per extra penalty; the
  /// width for an unpenalised term.
  double edf = 0.0;
};

/// The terms of a fit whose predictor is `predictor`, one per term of an additive predictor
/// and one for a single smooth. `labels` name the terms as the caller wrote them; a term
/// beyond them is named by kind and columns ("cr(x0)", "te(x0, x3)", "cr(x0, by=x2)").
/// A penalty index beyond `lambda` or `edf_per_penalty` (a record read from altered bytes)
/// gives NaN there rather than a read out of bounds.
[[nodiscard]] std::vector<TermRecord> term_records(const Predictor& predictor, const Vector& lambda,
                                                   const Vector& edf_per_penalty,
                                                   std::span<const std::string> labels = {});

/// The smoothing parameters a term of this predictor kind owns: none for linear and factor
/// terms, two for tensor products and interactions, one for every other smooth.
[[nodiscard]] std::size_t penalty_count(const Predictor& term);

}  // namespace krelm
