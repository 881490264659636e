// Places the terms of an additive design (see the header).
#include "term_placement.hpp"

#include <utility>

namespace krelm {

// Each w × w penalty is embedded into the full p × p matrix before its rank and log
// pseudo-determinant are taken, so both are computed on the embedded matrix. An empty
// `term_penalties` gives an empty vector.
std::vector<PenaltyBlock> embed_term_penalties(const std::vector<RowMatrix>& term_penalties,
                                               std::size_t p, std::size_t first) {
  std::vector<PenaltyBlock> blocks;
  for (const RowMatrix& term_penalty : term_penalties) {
    RowMatrix penalty = embed_penalty(term_penalty, p, first);
    const RankLogDet rank_logdet = penalty_rank_logdet(penalty);
    blocks.push_back(PenaltyBlock{std::move(penalty), rank_logdet.rank, rank_logdet.log_pdet});
  }
  return blocks;
}

std::size_t penalised_directions(const std::vector<PenaltyBlock>& blocks) {
  if (blocks.empty()) {
    return 0;  // an unpenalised term
  }
  if (blocks.size() == 1) {
    return blocks.front().rank;
  }
  // Summing first matters because a tensor's penalties share columns. For example, two rank-4
  // penalties on a width-5 term have ranks adding to 8, while their sum has rank at most 5.
  RowMatrix sum = blocks.front().matrix;
  for (std::size_t j = 1; j < blocks.size(); ++j) {
    sum += blocks[j].matrix;
  }
  return penalty_rank_logdet(sum).rank;
}

Expected<PlacedTerms> place_terms(std::vector<TermPlacement> terms, const PlaceHook& place) {
  PlacedTerms placed;
  // Column 0 is the intercept, so p counts it, and the first term is placed at column 1.
  placed.p = 1;
  for (const TermPlacement& term : terms) {
    placed.p += static_cast<std::size_t>(term.width);
  }
  AdditivePredictor predictor;
  std::size_t penalised_total = 0;
  Eigen::Index first = 1;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    TermPlacement& term = terms[t];
    if (place) {
      // A failing hook stops placement at once with its error, before term t's penalties are
      // embedded or any later term is seen.
      if (auto placed_block = place(t, first); !placed_block) {
        return std::unexpected(std::move(placed_block.error()));
      }
    }
    std::vector<PenaltyBlock> blocks =
        embed_term_penalties(term.penalties, placed.p, static_cast<std::size_t>(first));
    penalised_total += penalised_directions(blocks);
    for (PenaltyBlock& block : blocks) {
      placed.penalties.push_back(std::move(block));
    }
    predictor.term_predictors.push_back(std::move(term.predictor));
    predictor.cols_used.push_back(std::move(term.cols_used));
    // The range is half-open: a width-3 term placed at 1 gets [1, 4), and the next term starts at
    // 4.
    predictor.term_col_ranges.emplace_back(static_cast<std::uint64_t>(first),
                                           static_cast<std::uint64_t>(first + term.width));
    first += term.width;
  }
  // The counts are unsigned, so the difference is taken only when positive and is otherwise 0. For
  // example, p = 19 with 15 penalised directions gives 4.
  placed.null_space_dim = placed.p > penalised_total ? placed.p - penalised_total : 0;
  placed.predictor = Predictor{std::move(predictor)};
  return placed;
}

}  // namespace krelm
