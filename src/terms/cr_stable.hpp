// The cubic regression spline "cr_stable": the cr smooth, reparametrised so that its penalty
// is diagonal (the eigenvectors of the centred penalty), which keeps large-k fits stable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../stop_request.hpp"
#include "term_parts.hpp"

namespace krelm {

// Specification of the cr_stable term: the same column, knot count and optional by column as cr,
// with the penalty made diagonal by the V found in `plan` or at build.
struct CrStableTermSpec {
  std::uint64_t col = 0;
  // The basis width is at most k; `width_bound` lowers it further to the level count of `col`.
  std::uint64_t k = 0;
  // With a by column the smooth is left uncentred and multiplied by that column.
  std::optional<std::uint64_t> by;
  static constexpr std::string_view name = "cr_stable";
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
  // One support vector: the knots.
  [[nodiscard]] static std::size_t support_count() { return 1; }
  // Accepts any support; the knot count is not checked here.
  [[nodiscard]] static Expected<void> check_support(const Support& support, std::size_t t);
  [[nodiscard]] Expected<RawBlock> raw_block(const Support& support, const MatrixRef& x,
                                             RawBasisSums& sums) const;
  [[nodiscard]] Expected<PlannedTerm> plan(const Support& support, SumReader& sums,
                                           double max_abs_row_sum) const;
};

}  // namespace krelm
