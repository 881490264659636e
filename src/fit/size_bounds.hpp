// Bounds on the sizes a fit asks for, checked against the data before any basis, design or
// threshold vector is allocated: a request the data cannot support is refused in
// microseconds rather than fitted for minutes into a meaningless or out-of-memory result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "../design/additive_design.hpp"
#include "../error.hpp"
#include "../matrix.hpp"

namespace krelm {

/// "x must have at least one row; got n=0", then, when weights of the right length are
/// given, "weights must not all be zero; got n={n} weights, all 0": no data to fit.
[[nodiscard]] Expected<void> check_data_present(const MatrixRef& x,
                                                const std::optional<Vector>& weights);

/// A "cr" or "cr_stable" smooth of column `column` needs k ≤ its number of distinct values:
/// "{argument} must be at most the number of distinct values of x column {c}; got
/// {argument}={k}, distinct values={m}". Other designs and missing columns pass (their own
/// checks report them).
[[nodiscard]] Expected<void> check_basis_size(std::string_view design, const MatrixRef& x,
                                              std::uint64_t column, std::uint64_t k,
                                              std::string_view argument = "k");

/// check_basis_size given the values of the smooth's column (its rows, or their distinct
/// values), for data never held whole.
[[nodiscard]] Expected<void> check_knot_count(const VectorRef& values, std::uint64_t column,
                                              std::uint64_t k, std::string_view argument = "k");

/// A te term needs k_a·k_b ≤ rows (both margins already checked, so the product cannot
/// overflow): "te margins k_a*k_b must be at most the number of rows of x; got …".
[[nodiscard]] Expected<void> check_tensor_size(std::uint64_t k_a, std::uint64_t k_b,
                                               std::uint64_t rows);

/// Each term's basis-size check (its TermKind::check_size) on the columns of x it learns
/// from; a term reading a column outside x passes (the design's column check reports it).
[[nodiscard]] Expected<void> check_term_sizes(const MatrixRef& x,
                                              const std::vector<TermSpec>& terms);

/// An ordinal fit with r categories needs r ≤ the number of categories present in y (the
/// distinct nearest integers): "ocat r must be at most the number of categories present in
/// y; got r={r}, categories present={m}".
[[nodiscard]] Expected<void> check_category_count(const VectorRef& y, std::uint64_t r);

}  // namespace krelm
