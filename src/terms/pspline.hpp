// The P-spline term "ps": cubic B-splines on evenly spaced knots over the column's range,
// whose coefficients are penalised by their differences of order m. Centred to sum to zero,
// or left uncentred as the varying coefficient of a `by` column.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../stop_request.hpp"
#include "term_parts.hpp"

namespace krelm {

struct PSplineTermSpec {
  std::uint64_t col = 0;
  std::uint64_t k = 0;
  std::uint64_t m = 2;              ///< order of the difference penalty
  std::optional<std::uint64_t> by;  ///< f(x_col)·x_by, uncentred, when given

  static constexpr std::string_view name = "ps";
  static constexpr bool in_working_units = false;
  static constexpr bool product_of_margins = false;

  [[nodiscard]] std::vector<std::uint64_t> columns() const;
  [[nodiscard]] std::vector<LearntColumn> learnt() const;
  [[nodiscard]] Expected<void> check_size(std::span<const VectorRef> values,
                                          std::uint64_t rows) const;
  [[nodiscard]] std::uint64_t width_bound(const LevelCount& levels) const;
  [[nodiscard]] std::optional<RepeatKey> repeat_key() const;
  [[nodiscard]] Expected<BuiltTerm> build(const MatrixRef& x, const IterationHook* stop) const;
  [[nodiscard]] Expected<Support> support(std::span<const Vector> learnt) const;
  [[nodiscard]] static std::size_t support_count() { return 1; }
  [[nodiscard]] Expected<void> check_support(const Support& support, std::size_t t) const;
  [[nodiscard]] Expected<RawBlock> raw_block(const Support& support, const MatrixRef& x,
                                             RawBasisSums& sums) const;
  [[nodiscard]] Expected<PlannedTerm> plan(const Support& support, SumReader& sums,
                                           double max_abs_row_sum) const;
};

/// The model matrix [1 | B·Z] of a stored P-spline at column 0 of x. Errors: InvalidParameter
/// for an x without columns, invalid stored knots or a centring of the wrong shape.
[[nodiscard]] Expected<RowMatrix> rebuild_pspline(const PSplinePredictor& predictor,
                                                  const MatrixRef& x);

}  // namespace krelm
