// The shared parts of the one-column smooths (see the header).
#include "one_column_smooth.hpp"

#include <utility>

namespace krelm {

std::vector<std::uint64_t> smooth_columns(std::uint64_t col,
                                          const std::optional<std::uint64_t>& by) {
  // Its by column, when given, is read as well as `col`.
  return by ? std::vector<std::uint64_t>{col, *by} : std::vector<std::uint64_t>{col};
}

BuiltTerm smooth_or_varying(const MatrixRef& x, std::uint64_t col,
                            const std::optional<std::uint64_t>& by, RowMatrix block,
                            RowMatrix penalty, Predictor smooth) {
  // Without a by column, the block and penalty pass through unchanged.
  if (!by) {
    return BuiltTerm{std::move(block), {std::move(penalty)}, std::move(smooth), {col}};
  }
  // Row i of the block is scaled by x(i, by). For example, basis row [0.2, 0.5] with by value 3
  // becomes [0.6, 1.5].
  block.array().colwise() *= x.col(static_cast<Eigen::Index>(*by)).array();
  // The smooth's predictor becomes the single entry in the varying predictor's list.
  VaryingPredictor varying{col, *by, {}};
  varying.smooth.push_back(std::move(smooth));
  return BuiltTerm{
      std::move(block), {std::move(penalty)}, Predictor{std::move(varying)}, {col, *by}};
}

RawBlock smooth_raw_block(RowMatrix raw_basis, const MatrixRef& x,
                          const std::optional<std::uint64_t>& by, RawBasisSums& sums) {
  // Taken before the by product, so it always describes the raw basis.
  const double max_abs_row_sum = largest_abs_row_sum(raw_basis);
  if (by) {
    raw_basis.array().colwise() *= x.col(static_cast<Eigen::Index>(*by)).array();
  } else {
    // Column sums are pushed only for centred smooths. `constrain_planned_smooth` reads them back
    // only when there is no by column, in the same order.
    sums.column_sums.push_back(column_sums(raw_basis));
  }
  return RawBlock{std::move(raw_basis), max_abs_row_sum};
}

Expected<ConstrainedPenalty> constrain_planned_smooth(const RowMatrix& raw_penalty,
                                                      const std::optional<std::uint64_t>& by,
                                                      SumReader& sums, double max_abs_row_sum) {
  Vector column_sums;
  if (!by) {
    // It reads one value per raw basis column, as many as the raw penalty has rows.
    auto read = sums.next(raw_penalty.rows());
    if (!read) {
      return std::unexpected(std::move(read.error()));
    }
    column_sums = std::move(*read);
  }
  // Without a hook nothing can stop it.
  return *constrain_penalty(max_abs_row_sum, column_sums, raw_penalty, centring_for(by), nullptr);
}

PlannedTerm planned_smooth(std::uint64_t col, const std::optional<std::uint64_t>& by,
                           RowMatrix penalty, Predictor smooth, RowMatrix transform) {
  if (!by) {
    // With a by column, the planned term reads both columns through a varying predictor.
    return PlannedTerm{{std::move(penalty)}, std::move(smooth), {col}, std::move(transform)};
  }
  VaryingPredictor varying{col, *by, {}};
  varying.smooth.push_back(std::move(smooth));
  return PlannedTerm{
      {std::move(penalty)}, Predictor{std::move(varying)}, {col, *by}, std::move(transform)};
}

}  // namespace krelm
