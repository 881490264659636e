// Size bounds (see the header).
#include "size_bounds.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>

namespace krelm {

namespace {

/// The number of distinct values of `column`, counted only up to `enough`: a column with
/// many distinct values stops after the first few rows.
std::uint64_t distinct_values_up_to(const VectorRef& values, std::uint64_t enough) {
  // Insertion stops once `enough` distinct values are seen, so the result never exceeds `enough`.
  std::unordered_set<double> seen;
  for (Eigen::Index row = 0; row < values.size() && seen.size() < enough; ++row) {
    seen.insert(values(row));
  }
  return seen.size();
}

// Only these two design names take their knots from the column's values, so only they need the
// distinct-value check.
bool reads_knots(std::string_view design) { return design == "cr" || design == "cr_stable"; }

}  // namespace

Expected<void> check_data_present(const MatrixRef& x, const std::optional<Vector>& weights) {
  if (x.rows() == 0) {
    return std::unexpected(invalid_parameter("x must have at least one row; got n=0"));
  }
  // The all-zero test runs only when the weight count matches the rows. A weight vector of another
  // length passes here.
  if (weights && weights->size() == x.rows() && (weights->array() == 0.0).all()) {
    return std::unexpected(invalid_parameter("weights must not all be zero; got n=" +
                                             std::to_string(weights->size()) + " weights, all 0"));
  }
  return {};
}

Expected<void> check_basis_size(std::string_view design, const MatrixRef& x, std::uint64_t column,
                                std::uint64_t k, std::string_view argument) {
  // Other designs and columns beyond x pass this check unchanged.
  if (!reads_knots(design) || column >= static_cast<std::uint64_t>(x.cols())) {
    return {};
  }
  return check_knot_count(x.col(static_cast<Eigen::Index>(column)), column, k, argument);
}

Expected<void> check_knot_count(const VectorRef& values, std::uint64_t column, std::uint64_t k,
                                std::string_view argument) {
  // Counting up to k suffices, since only distinct < k is tested; a column with k or more distinct
  // values reads just until its k-th.
  const std::uint64_t distinct = distinct_values_up_to(values, k);
  if (distinct < k) {
    return std::unexpected(invalid_parameter(
        std::string(argument) + " must be at most the number of distinct values of x column " +
        std::to_string(column) + "; got " + std::string(argument) + "=" + std::to_string(k) +
        ", distinct values=" + std::to_string(distinct)));
  }
  return {};
}

Expected<void> check_tensor_size(std::uint64_t k_a, std::uint64_t k_b, std::uint64_t rows) {
  // Example: k_a = 5 and k_b = 6 need at least 30 rows.
  if (k_a * k_b > rows) {
    return std::unexpected(
        invalid_parameter("te margins k_a*k_b must be at most the number of rows of x; got k_a=" +
                          std::to_string(k_a) + ", k_b=" + std::to_string(k_b) + " (product " +
                          std::to_string(k_a * k_b) + "), rows=" + std::to_string(rows)));
  }
  return {};
}

Expected<void> check_term_sizes(const MatrixRef& x, const std::vector<TermSpec>& terms) {
  const auto columns = static_cast<std::uint64_t>(x.cols());
  const auto rows = static_cast<std::uint64_t>(x.rows());
  for (const TermSpec& term : terms) {
    // The generic lambda gathers each learnt column of the term and lets the term's own check_size
    // judge them against the row count. The first failing term's error is returned.
    auto checked = std::visit(
        [&](const TermKind auto& kind) -> Expected<void> {
          std::vector<VectorRef> values;
          for (const LearntColumn& learnt : kind.learnt()) {
            if (learnt.col >= columns) {
              return {};  // the design's column check reports it
            }
            values.emplace_back(x.col(static_cast<Eigen::Index>(learnt.col)));
          }
          return kind.check_size(values, rows);
        },
        term);
    if (!checked) {
      return checked;
    }
  }
  return {};
}

Expected<void> check_category_count(const VectorRef& y, std::uint64_t r) {
  std::unordered_set<double> present;
  for (Eigen::Index row = 0; row < y.size() && present.size() < r; ++row) {
    // Responses are rounded to the nearest integer before counting, so 2 and 2.0000001 count as
    // one category. Counting stops once r categories are found.
    present.insert(std::round(y(row)));
  }
  if (present.size() < r) {
    return std::unexpected(invalid_parameter(
        "ocat r must be at most the number of categories present in y; got r=" + std::to_string(r) +
        ", categories present=" + std::to_string(present.size())));
  }
  return {};
}

}  // namespace krelm
