// The additive design of data that arrives in row blocks: everything build_additive_design
// takes from all rows at once, learnt in two passes instead. The first pass gives each
// term's support (the knots of a smooth or of each tensor margin from the distinct values
// of its columns, the levels of an re or factor term, a linear column's range and, from
// its mean and spread, the working units it is fitted in); the second the sums of each raw
// basis over all rows (column sums for the centring constraints, the largest absolute row
// sum for the penalty scale, and the Gram matrix of the raw design for the identifiability
// check). From these the plan fixes the predictor and the penalties, and every block's
// model matrix is then rebuilt by the predictor, its linear columns moved to working units.
#pragma once

#include <cstdint>
#include <vector>

#include "../../design/additive_design.hpp"
#include "../../error.hpp"
#include "../../matrix.hpp"
#include "../linear_column_units.hpp"
#include "fast_driver.hpp"

namespace krelm {

/// Per term, what its model columns are made from (see Support).
using TermSupports = std::vector<Support>;

/// InvalidParameter "Additive term {t} reads column {col} but x has only {d} columns" for the
/// first column outside x.
[[nodiscard]] Expected<void> check_plan_terms(const std::vector<TermSpec>& terms,
                                              Eigen::Index width);

/// The columns the first pass learns, term by term in term order: Values of a smooth's
/// column (not of its `by` column) and of both tensor margins, Levels of an re or factor
/// column, the Range of each linear column and then the Moments of each.
[[nodiscard]] std::vector<LearntColumn> learnt_columns(const std::vector<TermSpec>& terms);

/// The supports of the terms from what the first pass learnt (`learnt[i]` for
/// learnt_columns(terms)[i]: the distinct values, levels, or [min, max]) over `rows` rows,
/// with the checks and messages of fit_additive in its order: basis sizes, then each term's
/// builder (knot placement, single-level factors, constant linear columns, tensor margins),
/// then repeated smooths.
[[nodiscard]] Expected<TermSupports> term_supports(const std::vector<TermSpec>& terms,
                                                   const std::vector<Vector>& learnt,
                                                   std::uint64_t rows);

/// The raw-basis sums of one block. Errors: check_plan_terms; invalid supports; a factor
/// level that the first pass did not see (the blocks changed between passes).
[[nodiscard]] Expected<RawBasisSums> raw_basis_sums(const std::vector<TermSpec>& terms,
                                                    const TermSupports& supports,
                                                    const MatrixRef& x);

/// The design without its model matrix, built as build_additive_design builds it from the
/// same rows, and refused as fit_additive refuses terms that are not identifiable together.
/// Errors: supports or sums of the wrong number or size; the stable reparametrisation's;
/// those of check_identifiable.
[[nodiscard]] Expected<FastDesign> plan_design(const std::vector<TermSpec>& terms,
                                               const TermSupports& supports,
                                               const RawBasisSums& sums);

/// The linear terms' model columns that a planned design's blocks hold in working units (as
/// fit_additive holds them in memory), with those units: none for order-one columns.
[[nodiscard]] std::vector<ColumnUnits> planned_linear_units(const std::vector<TermSpec>& terms,
                                                            const TermSupports& supports,
                                                            const FastDesign& design);

}  // namespace krelm
