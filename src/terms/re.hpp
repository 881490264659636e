// The random effect "re": one indicator per level of a column, ridge-penalised.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../stop_request.hpp"
#include "term_parts.hpp"

namespace krelm {

// This struct is the random-effect kind of the term variant, and must satisfy every TermKind
// operation that the registry's static_assert checks.
struct ReTermSpec {
  std::uint64_t col = 0;
  static constexpr std::string_view name = "re";
  // The column becomes level indicators rather than being held in working units.
  static constexpr bool in_working_units = false;
  // The term is built on one column, so it is never a product of two margins.
  static constexpr bool product_of_margins = false;

  [[nodiscard]] std::vector<std::uint64_t> columns() const;
  [[nodiscard]] std::vector<LearntColumn> learnt() const;
  [[nodiscard]] static Expected<void> check_size(std::span<const VectorRef> values,
                                                 std::uint64_t rows);
  [[nodiscard]] std::uint64_t width_bound(const LevelCount& levels) const;
  [[nodiscard]] static std::optional<RepeatKey> repeat_key();
  [[nodiscard]] Expected<BuiltTerm> build(const MatrixRef& x, const IterationHook* stop) const;
  [[nodiscard]] static Expected<Support> support(std::span<const Vector> learnt);
  // The support is one vector, the levels, which plan and raw_block read as support[0].
  [[nodiscard]] static std::size_t support_count() { return 1; }
  [[nodiscard]] static Expected<void> check_support(const Support& support, std::size_t t);
  [[nodiscard]] Expected<RawBlock> raw_block(const Support& support, const MatrixRef& x,
                                             RawBasisSums& sums) const;
  [[nodiscard]] Expected<PlannedTerm> plan(const Support& support, SumReader& sums,
                                           double max_abs_row_sum) const;
};

}  // namespace krelm
