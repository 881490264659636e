// The unpenalised factor term: treatment-coded dummies of a column's distinct values, the
// first (smallest) level being the reference absorbed by the intercept.
#pragma once

#include <cstdint>

#include "../error.hpp"
#include "../matrix.hpp"

namespace krelm {

/// One factor term.
struct FactorTerm {
  Vector levels;    ///< L ≥ 2 distinct values, ascending, bitwise distinct, no −0.0
  RowMatrix basis;  ///< n × (L−1): column l−1 indicates level l; the reference has none
};

/// The factor term of column `col` of x (col < d is the caller's duty); levels as for a
/// random effect (−0.0 counts as 0.0). Error: InvalidParameter "factor term: column {col} has
/// a single level; got every value equal to {value}" (or "got no rows").
[[nodiscard]] Expected<FactorTerm> build_factor_term(const MatrixRef& x, std::uint64_t col);

/// The levels of a factor column from its values (all rows, or their distinct values); the
/// errors of build_factor_term.
[[nodiscard]] Expected<Vector> factor_levels(const VectorRef& values, std::uint64_t col);

/// The dummies of `values` against stored levels. Unlike a random effect, an unseen level
/// has no meaning here. Error: InvalidParameter "factor term: column {col} holds a level not
/// seen when fitting; got {value}".
[[nodiscard]] Expected<RowMatrix> factor_dummies(const Vector& levels, const VectorRef& values,
                                                 std::uint64_t col);

}  // namespace krelm
