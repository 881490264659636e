// The additive design y ~ 1 + f_1 + f_2 + …: typed term specifications, the model matrix
// [1 | C_1 | C_2 | …], one penalty per smoothing parameter and the Additive predictor.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "../basis/cyclic_basis.hpp"
#include "../error.hpp"
#include "../matrix.hpp"
#include "../stop_request.hpp"
#include "../transform/centring.hpp"
#include "design.hpp"

namespace krelm {

struct CrTermSpec {
  std::uint64_t col = 0;
  std::uint64_t k = 0;
  std::optional<std::uint64_t> by;  ///< f(x_col)·x_by, uncentred, when given
};
struct CrStableTermSpec {
  std::uint64_t col = 0;
  std::uint64_t k = 0;
  std::optional<std::uint64_t> by;
};
struct ReTermSpec {
  std::uint64_t col = 0;
};
struct TensorTermSpec {
  std::uint64_t col_a = 0;
  std::uint64_t col_b = 0;
  std::uint64_t k_a = 0;
  std::uint64_t k_b = 0;
};
struct LinearTermSpec {
  std::vector<std::uint64_t> cols;  ///< one unpenalised coefficient per column
};

struct FactorTermSpec {
  std::uint64_t col = 0;
};

struct CyclicTermSpec {
  std::uint64_t col = 0;
  std::uint64_t k = 0;
  std::optional<Period> period;  ///< the data range when not given
  std::optional<std::uint64_t> by;
};
struct TensorInteractionTermSpec {
  std::uint64_t col_a = 0;
  std::uint64_t col_b = 0;
  std::uint64_t k_a = 0;
  std::uint64_t k_b = 0;
};

/// One additive term, in the order "cr", "cr_stable", "re", "te", "linear", "factor", "cc",
/// "ti".
using TermSpec = std::variant<CrTermSpec, CrStableTermSpec, ReTermSpec, TensorTermSpec,
                              LinearTermSpec, FactorTermSpec, CyclicTermSpec,
                              TensorInteractionTermSpec>;

/// The covariate columns a term reads, in order: [col_a, col_b] for a tensor term, the
/// listed columns of a linear term, and the `by` column after the smooth's own.
[[nodiscard]] std::vector<std::uint64_t> columns_read(const TermSpec& term);

/// A smooth with a `by` column is left uncentred: its product with that column is
/// identifiable against the intercept as it is.
[[nodiscard]] Centring centring_for(const std::optional<std::uint64_t>& by);

/// A term's w × w penalties embedded at columns [first, first + w) of a p × p model, with
/// their ranks and log pseudo-determinants.
[[nodiscard]] std::vector<PenaltyBlock> embed_term_penalties(
    const std::vector<RowMatrix>& term_penalties, std::size_t p, std::size_t first);

/// The number of directions a term's penalties penalise together. A tensor term's two
/// penalties act on the same columns, so this is the rank of their sum, not the sum of their
/// ranks (which can exceed the term's width).
[[nodiscard]] std::size_t penalised_directions(const std::vector<PenaltyBlock>& blocks);

/// Builds every term in order and lays them out after the intercept. Penalties follow the
/// terms (two for a tensor term, margin a first). null_space_dim counts the unpenalised
/// directions: p minus, per group of penalties sharing columns, the rank of their sum.
/// Errors: InvalidParameter "Additive term {t} reads column {col} but x has only {d} columns"
/// (checked for all terms before any is built); then the first term builder's error;
/// Interrupted, from `stop` asked inside the term builders and between terms.
[[nodiscard]] Expected<Design> build_additive_design(const MatrixRef& x,
                                                     const std::vector<TermSpec>& terms,
                                                     const IterationHook* stop = nullptr);

}  // namespace krelm
