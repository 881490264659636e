// Builds and rebuilds the block of a linear term (see the header).
#include "linear_term.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "../format.hpp"

namespace krelm {

// Columns are copied in the listed order with no checks, so duplicates or constant columns pass
// through. Callers that need the checks run check_linear_columns first.
RowMatrix linear_block(const MatrixRef& x, const std::vector<std::uint64_t>& cols) {
  RowMatrix block(x.rows(), static_cast<Eigen::Index>(cols.size()));
  for (std::size_t c = 0; c < cols.size(); ++c) {
    block.col(static_cast<Eigen::Index>(c)) = x.col(static_cast<Eigen::Index>(cols[c]));
  }
  return block;
}

Expected<void> check_linear_columns(const std::vector<std::uint64_t>& cols,
                                    const std::function<VectorRef(std::size_t)>& column_values) {
  // Each entry is searched for only among the earlier ones. For cols {3, 5, 3}, entry 2 finds 3 at
  // index 0 and reports column 3. This duplicate test runs before that entry's variation test.
  for (std::size_t c = 0; c < cols.size(); ++c) {
    if (std::find(cols.begin(), cols.begin() + static_cast<std::ptrdiff_t>(c), cols[c]) !=
        cols.begin() + static_cast<std::ptrdiff_t>(c)) {
      return std::unexpected(
          invalid_parameter("linear term: column " + std::to_string(cols[c]) + " is listed twice"));
    }
    // The values come only through the callback, so the same checks work on whole columns or on
    // summaries holding each column's extremes.
    const VectorRef column = column_values(c);
    // A constant column (or an empty one) is the intercept again: not identifiable.
    if (column.size() == 0 || (column.array() == column(0)).all()) {
      const std::string shown =
          column.size() == 0 ? "no rows" : "every value equal to " + format_float(column(0));
      return std::unexpected(invalid_parameter("linear term: column " + std::to_string(cols[c]) +
                                               " has no variation; got " + shown));
    }
  }
  return {};
}

Expected<RowMatrix> build_linear_term(const MatrixRef& x, const std::vector<std::uint64_t>& cols) {
  // The callback maps list position c to column cols[c] of x, and the reference captures are used
  // only during this call.
  auto checked = check_linear_columns(
      cols, [&](std::size_t c) -> VectorRef { return x.col(static_cast<Eigen::Index>(cols[c])); });
  if (!checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return linear_block(x, cols);
}

}  // namespace krelm
