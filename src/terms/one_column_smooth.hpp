// What the one-column smooths (cr, cr_stable, cc) share: an optional `by` column that turns
// the smooth into the varying coefficient f(x_col)·x_by, left uncentred.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "term_parts.hpp"

namespace krelm {

/// [col] or [col, by].
[[nodiscard]] std::vector<std::uint64_t> smooth_columns(std::uint64_t col,
                                                        const std::optional<std::uint64_t>& by);

/// The smooth as built, or, with a by column, its uncentred smooth times that column under a
/// VaryingPredictor.
[[nodiscard]] BuiltTerm smooth_or_varying(const MatrixRef& x, std::uint64_t col,
                                          const std::optional<std::uint64_t>& by, RowMatrix block,
                                          RowMatrix penalty, Predictor smooth);

/// The raw block of a smooth over one block of rows: its largest absolute row sum, then its
/// product with the by column, or else its column sums handed to `sums` for the centring.
[[nodiscard]] RawBlock smooth_raw_block(RowMatrix raw_basis, const MatrixRef& x,
                                        const std::optional<std::uint64_t>& by, RawBasisSums& sums);

/// The centring and scaled penalty of a smooth from its raw penalty, the column sums read
/// from `sums` (none with a by column) and the largest absolute row sum of its raw basis.
/// Errors: those of SumReader::next.
[[nodiscard]] Expected<ConstrainedPenalty> constrain_planned_smooth(
    const RowMatrix& raw_penalty, const std::optional<std::uint64_t>& by, SumReader& sums,
    double max_abs_row_sum);

/// A planned smooth of `col` with its penalty and predictor set; wrapped in a
/// VaryingPredictor reading `by` when there is one.
[[nodiscard]] PlannedTerm planned_smooth(std::uint64_t col, const std::optional<std::uint64_t>& by,
                                         RowMatrix penalty, Predictor smooth, RowMatrix transform);

}  // namespace krelm
