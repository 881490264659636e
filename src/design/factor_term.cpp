// Treatment-coded dummies of a factor column (see the header).
#include "factor_term.hpp"

#include <string>
#include <utility>

#include "../format.hpp"
#include "re_design.hpp"

namespace krelm {

Expected<RowMatrix> factor_dummies(const Vector& levels, const VectorRef& values,
                                   std::uint64_t col) {
  const RowMatrix indicators = re_indicator(levels, values);
  for (Eigen::Index r = 0; r < indicators.rows(); ++r) {
    if (indicators.row(r).sum() == 0.0) {
      return std::unexpected(invalid_parameter("factor term: column " + std::to_string(col) +
                                               " holds a level not seen when fitting; got " +
                                               format_float(values(r))));
    }
  }
  return RowMatrix(indicators.rightCols(indicators.cols() - 1));
}

Expected<FactorTerm> build_factor_term(const MatrixRef& x, std::uint64_t col) {
  const auto column = x.col(static_cast<Eigen::Index>(col));
  if (column.size() == 0) {
    return std::unexpected(invalid_parameter("factor term: column " + std::to_string(col) +
                                             " has a single level; got no rows"));
  }
  auto levels = build_re_term(x, static_cast<std::size_t>(col));
  if (!levels) {
    return std::unexpected(std::move(levels.error()));
  }
  if (levels->levels.size() < 2) {
    return std::unexpected(invalid_parameter("factor term: column " + std::to_string(col) +
                                             " has a single level; got every value equal to " +
                                             format_float(levels->levels(0))));
  }
  // The reference level's indicator is the intercept minus the others: dropped.
  RowMatrix basis = levels->basis.rightCols(levels->levels.size() - 1);
  return FactorTerm{std::move(levels->levels), std::move(basis)};
}

}  // namespace krelm
