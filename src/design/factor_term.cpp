// Treatment-coded dummies of a factor column (see the header).
#include "factor_term.hpp"

#include <string>
#include <utility>

#include "../format.hpp"
#include "re_design.hpp"

namespace krelm {

// re_indicator gives one indicator column per stored level. A row summing to zero matched no
// stored level, which is an error here. Otherwise the first column, the reference, is dropped.
// With levels {1, 2, 3}, the value 2 gives indicators [0, 1, 0] and dummies [1, 0]; the value 5
// gives a zero row and the error.
Expected<RowMatrix> factor_dummies(const Vector& levels, const VectorRef& values,
                                   std::uint64_t col) {
  const RowMatrix indicators = re_indicator(levels, values);
  for (Eigen::Index r = 0; r < indicators.rows(); ++r) {
    // The first unmatched row stops the loop, and its value is quoted in the message.
    if (indicators.row(r).sum() == 0.0) {
      return std::unexpected(invalid_parameter("factor term: column " + std::to_string(col) +
                                               " holds a level not seen when fitting; got " +
                                               format_float(values(r))));
    }
  }
  // The copy turns the right-hand view into an owned n × (L−1) matrix.
  return RowMatrix(indicators.rightCols(indicators.cols() - 1));
}

namespace {

// A factor column needs two levels: one is the reference absorbed by the intercept.
Expected<void> check_two_levels(const Vector& levels, std::uint64_t col) {
  // levels(0) is read only on this path; both callers reject an empty column first.
  if (levels.size() < 2) {
    return std::unexpected(invalid_parameter("factor term: column " + std::to_string(col) +
                                             " has a single level; got every value equal to " +
                                             format_float(levels(0))));
  }
  return {};
}

Expected<void> check_rows(Eigen::Index rows, std::uint64_t col) {
  // An empty column gets the same "single level" wording as a constant one, ending in "got no
  // rows" instead of a value.
  if (rows == 0) {
    return std::unexpected(invalid_parameter("factor term: column " + std::to_string(col) +
                                             " has a single level; got no rows"));
  }
  return {};
}

}  // namespace

// The checks run in build_factor_term's order: empty input, then re_levels (its error returned as
// it is), then the two-level test.
Expected<Vector> factor_levels(const VectorRef& values, std::uint64_t col) {
  if (auto present = check_rows(values.size(), col); !present) {
    return std::unexpected(std::move(present.error()));
  }
  auto levels = re_levels(values);
  if (!levels) {
    return levels;
  }
  if (auto two = check_two_levels(*levels, col); !two) {
    return std::unexpected(std::move(two.error()));
  }
  return levels;
}

Expected<FactorTerm> build_factor_term(const MatrixRef& x, std::uint64_t col) {
  if (auto present = check_rows(x.rows(), col); !present) {
    return std::unexpected(std::move(present.error()));
  }
  // The random-effect builder supplies both the levels and the full indicator basis, so the factor
  // term reuses its level rules.
  auto levels = build_re_term(x, static_cast<std::size_t>(col));
  if (!levels) {
    return std::unexpected(std::move(levels.error()));
  }
  if (auto two = check_two_levels(levels->levels, col); !two) {
    return std::unexpected(std::move(two.error()));
  }
  // The reference level's indicator is the intercept minus the others: dropped.
  RowMatrix basis = levels->basis.rightCols(levels->levels.size() - 1);
  return FactorTerm{std::move(levels->levels), std::move(basis)};
}

}  // namespace krelm
