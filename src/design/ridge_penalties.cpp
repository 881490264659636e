// The fixed ridge blocks (see the header).
#include "ridge_penalties.hpp"

#include <cmath>
#include <utility>
#include <variant>
#include <vector>

#include "../format.hpp"

namespace krelm {

namespace {

/// [first, last) of each term's columns; one term over every column after the intercept
/// when the design is a single smooth.
std::vector<std::pair<Eigen::Index, Eigen::Index>> term_columns(const Design& design) {
  std::vector<std::pair<Eigen::Index, Eigen::Index>> ranges;
  if (const auto* additive = std::get_if<AdditivePredictor>(&design.predictor.value)) {
    for (const auto& [first, last] : additive->term_col_ranges) {
      ranges.emplace_back(static_cast<Eigen::Index>(first), static_cast<Eigen::Index>(last));
    }
    return ranges;
  }
  ranges.emplace_back(1, design.model_matrix.cols());
  return ranges;
}

}  // namespace

Expected<void> add_ridge_penalties(Design& design, double ridge) {
  if (!(std::isfinite(ridge) && ridge >= min_ridge)) {  // a NaN fails too
    return std::unexpected(invalid_parameter("ridge must be finite and at least " +
                                             format_float(min_ridge) +
                                             "; got ridge=" + format_float(ridge)));
  }
  const Eigen::Index p = design.model_matrix.cols();
  for (const auto& [first, last] : term_columns(design)) {
    const Eigen::Index width = last - first;
    if (width <= 0) {
      continue;
    }
    // Blocks per term rather than one over all columns: each shares columns with its own
    // term's penalties only, so the penalty log determinant groups stay term-sized.
    RowMatrix block = RowMatrix::Zero(p, p);
    block.block(first, first, width, width).diagonal().setConstant(ridge);
    design.penalties.push_back(PenaltyBlock{std::move(block), static_cast<std::size_t>(width),
                                            static_cast<double>(width) * std::log(ridge)});
    ++design.fixed_penalties;
  }
  return {};
}

}  // namespace krelm
