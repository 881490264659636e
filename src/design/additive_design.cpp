// Assembles the additive design from independently built and centred terms.
#include "additive_design.hpp"

#include <string>
#include <utility>

#include "../internal_fault.hpp"

namespace krelm {

// Checks that every term reads only columns that x has, then builds each term in order, counts the
// model's width and copies each term's block into the model matrix after a column of ones for the
// intercept. place_terms receives the per-term column counts, penalties, predictors and used
// columns and returns the model penalties, the null-space dimension and the predictor, calling
// back once per term with the term's first column so its block can be copied there. Every column
// is checked before any term is built.
Expected<void> check_term_columns(const std::vector<TermSpec>& terms, std::uint64_t width) {
  for (std::size_t t = 0; t < terms.size(); ++t) {
    for (const std::uint64_t col : columns_read(terms[t])) {
      // Columns are unsigned, so only the upper bound needs checking: with width 3, column 3 is
      // the first one refused.
      if (col >= width) {
        return std::unexpected(invalid_parameter(
            "Additive term " + std::to_string(t) + " reads column " + std::to_string(col) +
            " but x has only " + std::to_string(width) + " columns"));
      }
    }
  }
  return {};
}

Expected<Design> build_additive_design(const MatrixRef& x, const std::vector<TermSpec>& terms,
                                       const IterationHook* stop) {
  if (terms.empty()) {
    internal_fault("build_additive_design: empty term list");
  }
  // This runs before any term is built, so a bad column in the last term fails without first
  // paying for the earlier, possibly costly, builds.
  if (auto checked = check_term_columns(terms, static_cast<std::uint64_t>(x.cols())); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  std::vector<RowMatrix> blocks;
  std::vector<TermPlacement> placements;
  blocks.reserve(terms.size());
  placements.reserve(terms.size());
  // Starts at 1 for the intercept column; terms of 9 and 4 columns give a width of 14.
  Eigen::Index width = 1;
  for (const TermSpec& spec : terms) {
    // Dispatches to the build of the term's kind; the first failing term ends the whole build with
    // its error.
    auto term = std::visit([&](const TermKind auto& kind) { return kind.build(x, stop); }, spec);
    if (!term) {
      return std::unexpected(std::move(term.error()));
    }
    width += term->block.cols();
    placements.push_back(TermPlacement{term->block.cols(), std::move(term->penalties),
                                       std::move(term->predictor), std::move(term->cols_used)});
    blocks.push_back(std::move(term->block));
  }

  Design design;
  design.model_matrix = RowMatrix::Zero(x.rows(), width);
  design.model_matrix.col(0).setOnes();
  auto placed =
      place_terms(std::move(placements), [&](std::size_t t, Eigen::Index first) -> Expected<void> {
        // Each term's penalties take a decomposition of the whole p × p model penalty.
        if (stop_requested(stop)) {
          return std::unexpected(interrupted());
        }
        design.model_matrix.middleCols(first, blocks[t].cols()) = blocks[t];
        // Copied into place just above, so this copy is no longer needed.
        blocks[t] = RowMatrix();  // placed: free the n-sized copy before the next term
        return {};
      });
  if (!placed) {
    return std::unexpected(std::move(placed.error()));
  }
  design.penalties = std::move(placed->penalties);
  design.null_space_dim = placed->null_space_dim;
  design.predictor = std::move(placed->predictor);
  return design;
}

}  // namespace krelm
