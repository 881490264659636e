// Checks that the terms of an additive model can be fitted together: no smooth repeated on
// one column, and no two terms whose unpenalised parts overlap (which would leave the
// penalised normal equations singular at every smoothing parameter).
#pragma once

#include <vector>

#include "../error.hpp"
#include "additive_design.hpp"

namespace krelm {

/// Error: InvalidParameter "Additive terms repeat a smooth: term {s} ({kind} of column {c})
/// and term {t} (…) smooth the same column {c}; keep one of them" for the same kind twice on
/// one column (or column pair), or cr next to cr_stable.
[[nodiscard]] Expected<void> check_repeated_smooths(const std::vector<TermSpec>& terms);

/// `design` is build_additive_design(x, terms). Errors: InvalidParameter "Additive terms
/// overlap: term {s} (…) and term {t} (…) share unpenalised directions, …" naming the first
/// such pair (with the tensor interaction suggested when one is a "te" term), "Additive term
/// {t} (…) is not identifiable next to the intercept: …" for a term alone, or a message for
/// a dependence among three or more terms.
[[nodiscard]] Expected<void> check_identifiable(const Design& design,
                                                const std::vector<TermSpec>& terms);

/// check_identifiable from the Gram matrix XᵀX of the model matrix instead of the matrix
/// (for rows that are only ever summed), with the design's penalties and additive predictor.
[[nodiscard]] Expected<void> check_identifiable_from_gram(
    const RowMatrix& gram, const std::vector<PenaltyBlock>& penalties, const Predictor& predictor,
    const std::vector<TermSpec>& terms);

}  // namespace krelm
