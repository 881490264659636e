// The state needed to rebuild a model matrix at new covariates, one variant per design
// kind. Stored with every fit and written by the persistence layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "../error.hpp"
#include "../matrix.hpp"
#include "../terms/pspline_predictor.hpp"

namespace krelm {

/// Margin basis kind of a tensor term; the cubic regression spline is the only one.
enum class MarginBasis { Cr };

struct CrPredictor {
  Vector knots;        ///< k knots, strictly increasing
  RowMatrix centring;  ///< Z, k × (k−1)
};

struct RePredictor {
  Vector levels;  ///< L levels, ascending, bitwise distinct
};

struct CrStablePredictor {
  Vector knots;
  RowMatrix centring;   ///< Z, k × (k−1)
  RowMatrix reparam_v;  ///< V, (k−1) × (k−1)
};

struct TensorPredictor {
  std::uint64_t col_a = 0;
  std::uint64_t col_b = 0;
  MarginBasis bs_a = MarginBasis::Cr;
  MarginBasis bs_b = MarginBasis::Cr;
  Vector knots_a;
  Vector knots_b;
  RowMatrix xp_a;      ///< k_a × k_a
  RowMatrix xp_b;      ///< k_b × k_b
  RowMatrix centring;  ///< Z, k_a·k_b × (k_a·k_b − 1)
};

/// An unpenalised linear term: the named columns of x as they are.
struct LinearPredictor {
  std::vector<std::uint64_t> cols;  ///< the covariate columns, one model column each
};

/// An unpenalised factor term: treatment dummies of the stored levels, the first one the
/// reference.
struct FactorPredictor {
  std::uint64_t col = 0;  ///< the covariate column, named in the unseen-level error
  Vector levels;          ///< L ≥ 2 levels, ascending, bitwise distinct
};

/// A cyclic cubic regression spline term.
struct CyclicPredictor {
  Vector knots;        ///< k knots; the period is [knots[0], knots[k−1]]
  RowMatrix centring;  ///< Z, (k−1) × (k−2); (k−1) × (k−1) identity inside a varying term
};

/// A tensor interaction: the row-wise product of two centred cr margins, so that it holds no
/// main effect of either column.
struct TensorInteractionPredictor {
  std::uint64_t col_a = 0;
  std::uint64_t col_b = 0;
  Vector knots_a;
  Vector knots_b;
  RowMatrix centring_a;  ///< Z_a, k_a × (k_a − 1)
  RowMatrix centring_b;  ///< Z_b, k_b × (k_b − 1)
};

struct Predictor;

/// A varying-coefficient term f(x_col)·x_by_col: an uncentred smooth (Cr, CrStable or Cyclic
/// with identity centring) whose rows are multiplied by the by column.
struct VaryingPredictor {
  std::uint64_t col = 0;
  std::uint64_t by_col = 0;
  std::vector<Predictor> smooth;  ///< exactly one
};

struct AdditivePredictor {
  std::vector<Predictor> term_predictors;
  std::vector<std::vector<std::uint64_t>> cols_used;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> term_col_ranges;  ///< [first, last)
};

/// Tagged union in the order Cr, Re, CrStable, Additive, Tensor, then the kinds that only
/// exist as additive terms: Linear, Factor, Cyclic, Varying, TensorInteraction, PSpline.
struct Predictor {
  std::variant<CrPredictor, RePredictor, CrStablePredictor, AdditivePredictor, TensorPredictor,
               LinearPredictor, FactorPredictor, CyclicPredictor, VaryingPredictor,
               TensorInteractionPredictor, PSplinePredictor>
      value;
};

/// True for the kinds that a frame of the first format version cannot hold.
[[nodiscard]] bool uses_later_kinds(const Predictor& predictor);

/// Columns of the model matrix the predictor rebuilds (the intercept included).
[[nodiscard]] std::size_t predictor_width(const Predictor& predictor);

/// Rebuilds the n × p model matrix [1 | term columns] at the covariates `x` (n × d).
/// Errors: InvalidParameter for too-narrow x, invalid stored knots, or stored arrays whose
/// shapes disagree (a predictor read back from altered bytes); nothing is read out of bounds.
[[nodiscard]] Expected<RowMatrix> rebuild(const Predictor& predictor, const MatrixRef& x);

}  // namespace krelm
