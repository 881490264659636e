// The additive design of data that arrives in row blocks: everything build_additive_design
// takes from all rows at once, learnt in two passes instead. The first pass gives each
// term's support (the knots of a cr or cr_stable term from the distinct values of its
// column, the levels of an re term); the second the sums of each raw basis over all rows
// (column sums for the centring constraint, the largest absolute row sum for the penalty
// scale). From these the plan fixes the predictor and the penalties, and every block's
// model matrix is then rebuilt by the predictor.
#pragma once

#include <vector>

#include "../../design/additive_design.hpp"
#include "../../error.hpp"
#include "../../matrix.hpp"
#include "fast_driver.hpp"

namespace krelm {

/// Per term: Σ_rows of the raw basis (empty for an re term) and max_rows Σ_l |raw_rl|.
struct RawBasisSums {
  std::vector<Vector> column_sums;
  std::vector<double> max_abs_row_sums;
};

/// InvalidParameter "Additive term {t} reads column {col} but x has only {d} columns" for the
/// first column outside x, and "chunked fitting: term {t} is a tensor term; supported terms
/// are cr, cr_stable and re" for a tensor term.
[[nodiscard]] Expected<void> check_plan_terms(const std::vector<TermSpec>& terms,
                                              Eigen::Index width);

/// The knots (cr, cr_stable; quantiles of `distinct_values[t]` as for all rows) or levels
/// (re) of each term. Errors: those of check_plan_terms with no width limit, knot placement,
/// and "Re basis: x is empty".
[[nodiscard]] Expected<std::vector<Vector>> term_supports(
    const std::vector<TermSpec>& terms, const std::vector<Vector>& distinct_values);

/// The raw-basis sums of one block. Errors: check_plan_terms; invalid supports.
[[nodiscard]] Expected<RawBasisSums> raw_basis_sums(const std::vector<TermSpec>& terms,
                                                    const std::vector<Vector>& supports,
                                                    const MatrixRef& x);

/// The design without its model matrix, built as build_additive_design builds it from the
/// same rows. Errors: invalid supports or sums; the stable reparametrisation's error.
[[nodiscard]] Expected<FastDesign> plan_design(const std::vector<TermSpec>& terms,
                                               const std::vector<Vector>& supports,
                                               const RawBasisSums& sums);

}  // namespace krelm
