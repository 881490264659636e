// The one placement loop of the additive design: terms laid out after the intercept, each
// one's penalties embedded at its columns, the additive predictor and the null-space
// dimension. The in-memory build and the plan of data in row blocks both place through it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "../error.hpp"
#include "../matrix.hpp"
#include "design.hpp"

namespace krelm {

/// One term ready for placement: its width, its w × w penalties (two for a tensor term),
/// its predictor and the covariate columns it reads.
struct TermPlacement {
  Eigen::Index width = 0;
  std::vector<RowMatrix> penalties;
  Predictor predictor;
  std::vector<std::uint64_t> cols_used;
};

/// The placed terms: penalties in term order (a tensor's margin a first), the additive
/// predictor and p minus, per group of penalties sharing columns, the rank of their sum.
struct PlacedTerms {
  std::vector<PenaltyBlock> penalties;
  Predictor predictor;
  std::size_t null_space_dim = 0;
  std::size_t p = 0;  ///< 1 + Σ widths
};

/// Called for term t, placed at model column `first`, before its penalties are embedded
/// (each embedding decomposes the whole p × p penalty): an in-memory build copies the
/// term's block here and may stop.
using PlaceHook = std::function<Expected<void>(std::size_t t, Eigen::Index first)>;

/// Lays `terms` out after the intercept. Errors: only those of `place`.
[[nodiscard]] Expected<PlacedTerms> place_terms(std::vector<TermPlacement> terms,
                                                const PlaceHook& place = {});

/// A term's w × w penalties embedded at columns [first, first + w) of a p × p model, with
/// their ranks and log pseudo-determinants.
[[nodiscard]] std::vector<PenaltyBlock> embed_term_penalties(
    const std::vector<RowMatrix>& term_penalties, std::size_t p, std::size_t first);

/// The number of directions a term's penalties penalise together. A tensor term's two
/// penalties act on the same columns, so this is the rank of their sum, not the sum of their
/// ranks (which can exceed the term's width).
[[nodiscard]] std::size_t penalised_directions(const std::vector<PenaltyBlock>& blocks);

}  // namespace krelm
