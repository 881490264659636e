// Rebuilds a model matrix at new covariates from a stored predictor. A predictor may come
// from altered stored bytes, so every stored shape is checked before it is used.
#include "predictor.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "../basis/cr_basis.hpp"
#include "../basis/cyclic_basis.hpp"
#include "../overloaded.hpp"
#include "../terms/pspline.hpp"
#include "design.hpp"
#include "factor_term.hpp"
#include "linear_term.hpp"
#include "re_design.hpp"
#include "tensor_term.hpp"

namespace krelm {

namespace {

// Gives "(3, 4)" for rows 3 and cols 4.
std::string shape_text(Eigen::Index rows, Eigen::Index cols) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on a chain of operator+ here.
  std::string text = "(";
  text.append(std::to_string(rows)).append(", ").append(std::to_string(cols)).append(")");
  return text;
}

KrelmError rows_mismatch(const std::string& what, Eigen::Index expected, Eigen::Index got) {
  return invalid_parameter(what + " must have " + std::to_string(expected) + " rows; got " +
                           std::to_string(got));
}

KrelmError shape_mismatch(const std::string& what, Eigen::Index rows, Eigen::Index cols,
                          const RowMatrix& got) {
  return invalid_parameter(what + " must be " + shape_text(rows, cols) + "; got " +
                           shape_text(got.rows(), got.cols()));
}

// Single-smooth predictors read column 0.
Expected<void> require_a_column(const MatrixRef& x) {
  // Rejected here so that the later x.col(0) never reads past an empty matrix.
  if (x.cols() == 0) {
    return std::unexpected(invalid_parameter("x must have at least one column; got shape " +
                                             shape_text(x.rows(), x.cols())));
  }
  return {};
}

// The basis is rebuilt from the stored knots, and any knot error is returned as it is. The
// centring must have k rows to multiply the n × k raw basis. Its column count is not checked and
// sets the block width.
Expected<RowMatrix> rebuild_cr(const CrPredictor& predictor, const MatrixRef& x) {
  if (auto checked = require_a_column(x); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const auto basis = CrBasis::from_knots(predictor.knots);
  if (!basis) {
    return std::unexpected(basis.error());
  }
  const Eigen::Index k = predictor.knots.size();
  // For 10 stored knots the centring must have 10 rows; a 10 × 9 centring then gives an n × 10
  // result with the intercept.
  if (predictor.centring.rows() != k) {
    return std::unexpected(rows_mismatch("CrPredictor: centring", k, predictor.centring.rows()));
  }
  // Same operations as the builder, so training covariates give the training matrix exactly.
  const RowMatrix raw_basis = basis->evaluate(x.col(0));
  const RowMatrix centred = raw_basis * predictor.centring;
  return prepend_intercept(centred);
}

// Same as rebuild_cr, with a second square factor after the centring whose size must match the
// centring's column count.
Expected<RowMatrix> rebuild_cr_stable(const CrStablePredictor& predictor, const MatrixRef& x) {
  if (auto checked = require_a_column(x); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const auto basis = CrBasis::from_knots(predictor.knots);
  if (!basis) {
    return std::unexpected(basis.error());
  }
  const Eigen::Index k = predictor.knots.size();
  if (predictor.centring.rows() != k) {
    return std::unexpected(
        rows_mismatch("CrStablePredictor: centring", k, predictor.centring.rows()));
  }
  const Eigen::Index m = predictor.centring.cols();
  // With a 10 × 9 centring, reparam_v must be 9 × 9, and the result is n × 10.
  if (predictor.reparam_v.rows() != m || predictor.reparam_v.cols() != m) {
    return std::unexpected(
        shape_mismatch("CrStablePredictor: reparam_v", m, m, predictor.reparam_v));
  }
  const RowMatrix raw_basis = basis->evaluate(x.col(0));
  const RowMatrix centred = raw_basis * predictor.centring;
  const RowMatrix stable = centred * predictor.reparam_v;
  return prepend_intercept(stable);
}

// The stored levels are not checked. A value matching none of them gives an all-zero indicator row
// rather than an error, unlike rebuild_factor.
Expected<RowMatrix> rebuild_re(const RePredictor& predictor, const MatrixRef& x) {
  if (auto checked = require_a_column(x); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return prepend_intercept(re_indicator(predictor.levels, x.col(0)));
}

// Wraps the knot error as "invalid stored <name>: <message>", so the caller can tell which stored
// margin failed.
Expected<CrBasis> stored_margin(const Vector& knots, const char* name) {
  auto basis = CrBasis::from_knots(knots);
  if (!basis) {
    return std::unexpected(invalid_parameter(std::string("invalid stored ") + name + ": " +
                                             error_message(basis.error())));
  }
  return basis;
}

// A·xp for one margin, xp checked to be k × k.
Expected<RowMatrix> margin_block(const CrBasis& basis, const RowMatrix& xp, const char* name,
                                 const VectorRef& column) {
  // The raw margin basis is n × k, so xp must be k × k for the product to keep k columns.
  const Eigen::Index k = basis.knots().size();
  if (xp.rows() != k || xp.cols() != k) {
    return std::unexpected(shape_mismatch(std::string("TensorPredictor: ") + name, k, k, xp));
  }
  const RowMatrix raw_basis = basis.evaluate(column);
  return RowMatrix(raw_basis * xp);
}

// Order: column bounds, both margins' knots, the centring's row count, each margin block, then the
// row-wise product, centring and intercept. The first failure is returned.
Expected<RowMatrix> rebuild_tensor(const TensorPredictor& predictor, const MatrixRef& x) {
  const auto width = static_cast<std::uint64_t>(x.cols());
  // This term bounds its two columns itself with its own message, instead of going through
  // require_columns.
  if (predictor.col_a >= width || predictor.col_b >= width) {
    return std::unexpected(invalid_parameter("TensorPredictor: term reads columns (" +
                                             std::to_string(predictor.col_a) + ", " +
                                             std::to_string(predictor.col_b) + ") but x has only " +
                                             std::to_string(width) + " columns"));
  }
  const auto basis_a = stored_margin(predictor.knots_a, "knots_a");
  if (!basis_a) {
    return std::unexpected(basis_a.error());
  }
  const auto basis_b = stored_margin(predictor.knots_b, "knots_b");
  if (!basis_b) {
    return std::unexpected(basis_b.error());
  }
  // The centring multiplies the row product of a k_a-wide and a k_b-wide block. For 5 and 6 knots
  // it must have 30 rows.
  const Eigen::Index product_width = basis_a->knots().size() * basis_b->knots().size();
  if (predictor.centring.rows() != product_width) {
    return std::unexpected(
        rows_mismatch("TensorPredictor: centring", product_width, predictor.centring.rows()));
  }
  const auto block_a = margin_block(*basis_a, predictor.xp_a, "xp_a",
                                    x.col(static_cast<Eigen::Index>(predictor.col_a)));
  if (!block_a) {
    return std::unexpected(block_a.error());
  }
  const auto block_b = margin_block(*basis_b, predictor.xp_b, "xp_b",
                                    x.col(static_cast<Eigen::Index>(predictor.col_b)));
  if (!block_b) {
    return std::unexpected(block_b.error());
  }
  // Each margin reads its own stored column of the full x.
  const RowMatrix product = row_tensor_product(*block_a, *block_b);
  const RowMatrix centred = product * predictor.centring;
  return prepend_intercept(centred);
}

// A term that names its own columns checks them here; inside an additive predictor the
// same columns were checked against cols_used first.
Expected<void> require_columns(const std::vector<std::uint64_t>& cols, const MatrixRef& x,
                               const char* kind) {
  const auto width = static_cast<std::uint64_t>(x.cols());
  for (const std::uint64_t col : cols) {
    if (col >= width) {
      return std::unexpected(invalid_parameter(std::string(kind) + ": term reads column " +
                                               std::to_string(col) + " but x has only " +
                                               std::to_string(width) + " columns"));
    }
  }
  return {};
}

Expected<RowMatrix> rebuild_linear(const LinearPredictor& predictor, const MatrixRef& x) {
  if (auto checked = require_columns(predictor.cols, x, "LinearPredictor"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // linear_block has no variation test, so prediction at a single covariate value works.
  return prepend_intercept(linear_block(x, predictor.cols));
}

Expected<RowMatrix> rebuild_factor(const FactorPredictor& predictor, const MatrixRef& x) {
  if (auto checked = require_columns({predictor.col}, x, "FactorPredictor"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Unlike rebuild_re, an unseen level here is an error.
  auto dummies = factor_dummies(predictor.levels, x.col(static_cast<Eigen::Index>(predictor.col)),
                                predictor.col);
  if (!dummies) {
    return std::unexpected(std::move(dummies.error()));
  }
  return prepend_intercept(*dummies);
}

Expected<RowMatrix> rebuild_cyclic(const CyclicPredictor& predictor, const MatrixRef& x) {
  if (auto checked = require_a_column(x); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const auto basis = CyclicBasis::from_knots(predictor.knots);
  if (!basis) {
    return std::unexpected(basis.error());
  }
  // The cyclic basis has one function fewer than its knots. For 8 knots the centring must have 7
  // rows. This is computed only after from_knots has accepted the knots.
  const Eigen::Index size = predictor.knots.size() - 1;
  if (predictor.centring.rows() != size) {
    return std::unexpected(
        rows_mismatch("CyclicPredictor: centring", size, predictor.centring.rows()));
  }
  const RowMatrix raw_basis = basis->evaluate(x.col(0));
  const RowMatrix centred = raw_basis * predictor.centring;
  return prepend_intercept(centred);
}

// One centred margin of a tensor interaction, B·Z.
Expected<RowMatrix> centred_margin(const Vector& knots, const RowMatrix& centring, const char* name,
                                   const VectorRef& column) {
  const auto basis = stored_margin(knots, name);
  if (!basis) {
    return std::unexpected(basis.error());
  }
  if (centring.rows() != knots.size()) {
    return std::unexpected(
        rows_mismatch(std::string("TensorInteractionPredictor: centring of ") + name, knots.size(),
                      centring.rows()));
  }
  const RowMatrix raw_basis = basis->evaluate(column);
  return RowMatrix(raw_basis * centring);
}

// No joint centring follows the product. The width is centring_a.cols · centring_b.cols plus the
// intercept.
Expected<RowMatrix> rebuild_tensor_interaction(const TensorInteractionPredictor& predictor,
                                               const MatrixRef& x) {
  if (auto checked =
          require_columns({predictor.col_a, predictor.col_b}, x, "TensorInteractionPredictor");
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const auto block_a = centred_margin(predictor.knots_a, predictor.centring_a, "knots_a",
                                      x.col(static_cast<Eigen::Index>(predictor.col_a)));
  if (!block_a) {
    return std::unexpected(block_a.error());
  }
  const auto block_b = centred_margin(predictor.knots_b, predictor.centring_b, "knots_b",
                                      x.col(static_cast<Eigen::Index>(predictor.col_b)));
  if (!block_b) {
    return std::unexpected(block_b.error());
  }
  return prepend_intercept(row_tensor_product(*block_a, *block_b));
}

// Declared ahead because rebuild_any dispatches to these two, and both call rebuild_any back on
// their inner terms.
Expected<RowMatrix> rebuild_additive(const AdditivePredictor& predictor, const MatrixRef& x);
Expected<RowMatrix> rebuild_varying(const VaryingPredictor& predictor, const MatrixRef& x);

// Each alternative returns a full matrix whose column 0 is the intercept; rebuild_additive and
// rebuild_varying rely on that column being first.
Expected<RowMatrix> rebuild_any(const Predictor& predictor, const MatrixRef& x) {
  return std::visit(
      Overloaded{
          [&](const CrPredictor& p) { return rebuild_cr(p, x); },
          [&](const RePredictor& p) { return rebuild_re(p, x); },
          [&](const CrStablePredictor& p) { return rebuild_cr_stable(p, x); },
          [&](const AdditivePredictor& p) { return rebuild_additive(p, x); },
          [&](const TensorPredictor& p) { return rebuild_tensor(p, x); },
          [&](const LinearPredictor& p) { return rebuild_linear(p, x); },
          [&](const FactorPredictor& p) { return rebuild_factor(p, x); },
          [&](const CyclicPredictor& p) { return rebuild_cyclic(p, x); },
          [&](const VaryingPredictor& p) { return rebuild_varying(p, x); },
          [&](const TensorInteractionPredictor& p) { return rebuild_tensor_interaction(p, x); },
          [&](const PSplinePredictor& p) { return rebuild_pspline(p, x); },
      },
      predictor.value);
}

// Terms that read their columns from the whole of x rather than from one column view.
bool names_own_columns(const Predictor& term) {
  // true marks terms that index x by their stored column numbers and so need all of x; false marks
  // terms handed the single column they read.
  return std::visit(Overloaded{
                        [](const CrPredictor&) { return false; },
                        [](const RePredictor&) { return false; },
                        [](const CrStablePredictor&) { return false; },
                        [](const AdditivePredictor&) { return false; },
                        [](const TensorPredictor&) { return true; },
                        [](const LinearPredictor&) { return true; },
                        [](const FactorPredictor&) { return true; },
                        [](const CyclicPredictor&) { return false; },
                        [](const VaryingPredictor&) { return true; },
                        [](const TensorInteractionPredictor&) { return true; },
                        [](const PSplinePredictor&) { return false; },
                    },
                    term.value);
}

// The inner smooth is rebuilt on an n × 1 view of `col`, so it reads that column as its column 0.
// Then every column except the intercept is scaled row by row by the `by` column. A row [1, a, b]
// with by = 2 becomes [1, 2a, 2b].
Expected<RowMatrix> rebuild_varying(const VaryingPredictor& predictor, const MatrixRef& x) {
  if (auto checked = require_columns({predictor.col, predictor.by_col}, x, "VaryingPredictor");
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // `smooth` is a container, and only exactly one inner predictor is accepted.
  if (predictor.smooth.size() != 1) {
    return std::unexpected(
        invalid_parameter("VaryingPredictor: smooth must hold one predictor; got " +
                          std::to_string(predictor.smooth.size())));
  }
  auto smooth = rebuild_any(predictor.smooth.front(),
                            x.middleCols(static_cast<Eigen::Index>(predictor.col), 1));
  if (!smooth) {
    return std::unexpected(std::move(smooth.error()));
  }
  const auto by = x.col(static_cast<Eigen::Index>(predictor.by_col));
  // The intercept column is left unscaled; an additive predictor drops it anyway.
  smooth->rightCols(smooth->cols() - 1).array().colwise() *= by.array();
  return smooth;
}

// Only the entry counts are checked here. term_col_ranges is not read otherwise during the
// rebuild.
Expected<void> check_additive_lengths(const AdditivePredictor& predictor) {
  const std::size_t terms = predictor.term_predictors.size();
  const auto count_error = [&](const char* field, std::size_t got) {
    return invalid_parameter(std::string("AdditivePredictor: ") + field +
                             " must have one entry per term (" + std::to_string(terms) + "); got " +
                             std::to_string(got));
  };
  if (predictor.cols_used.size() != terms) {
    return std::unexpected(count_error("cols_used", predictor.cols_used.size()));
  }
  if (predictor.term_col_ranges.size() != terms) {
    return std::unexpected(count_error("term_col_ranges", predictor.term_col_ranges.size()));
  }
  return {};
}

// The covariates one term sees: all of x for a term that names its own columns, the single
// column it reads otherwise, as a strided n × 1 view.
Expected<MatrixRef> term_input(const Predictor& term, const std::vector<std::uint64_t>& columns,
                               std::size_t t, const MatrixRef& x) {
  const auto width = static_cast<std::uint64_t>(x.cols());
  // Every listed column is bounded, even for terms that name their own columns; this is the
  // cols_used check that require_columns notes.
  for (const std::uint64_t column : columns) {
    if (column >= width) {
      return std::unexpected(invalid_parameter(
          "AdditivePredictor: term " + std::to_string(t) + " expects column " +
          std::to_string(column) + " but x has only " + std::to_string(width) + " columns"));
    }
  }
  // Such a term gets all of x, so an empty cols_used entry is accepted for it.
  if (names_own_columns(term)) {
    return MatrixRef(x);
  }
  if (columns.empty()) {
    return std::unexpected(invalid_parameter("AdditivePredictor: term " + std::to_string(t) +
                                             " must read one column; got an empty cols_used "
                                             "entry"));
  }
  // Only the first listed column is used for a single-column term.
  return MatrixRef(x.middleCols(static_cast<Eigen::Index>(columns.front()), 1));
}

// First pass: each term is rebuilt with its own intercept, and the total width is summed. Second
// pass: the term blocks are laid out without their intercepts, in term order, after one shared
// ones column. Terms of widths 10 and 5 give 1 + 9 + 4 = 14 columns. The first failing term stops
// the rebuild.
Expected<RowMatrix> rebuild_additive(const AdditivePredictor& predictor, const MatrixRef& x) {
  if (auto checked = check_additive_lengths(predictor); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  std::vector<RowMatrix> blocks;
  blocks.reserve(predictor.term_predictors.size());
  Eigen::Index width = 1;
  for (std::size_t t = 0; t < predictor.term_predictors.size(); ++t) {
    const Predictor& term = predictor.term_predictors[t];
    const auto input = term_input(term, predictor.cols_used[t], t, x);
    if (!input) {
      return std::unexpected(input.error());
    }
    auto rebuilt = rebuild_any(term, *input);
    if (!rebuilt) {
      return std::unexpected(std::move(rebuilt.error()));
    }
    // Each rebuilt block has at least its intercept column, so subtracting one never makes the
    // width shrink.
    width += rebuilt->cols() - 1;
    blocks.push_back(std::move(*rebuilt));
  }
  RowMatrix model_matrix = RowMatrix::Zero(x.rows(), width);
  model_matrix.col(0).setOnes();
  Eigen::Index first = 1;
  for (const RowMatrix& block : blocks) {
    const Eigen::Index block_width = block.cols() - 1;  // without its intercept
    model_matrix.middleCols(first, block_width) = block.rightCols(block_width);
    first += block_width;
  }
  return model_matrix;
}

}  // namespace

// The public entry. Nested predictors are handled by the recursion inside rebuild_any.
Expected<RowMatrix> rebuild(const Predictor& predictor, const MatrixRef& x) {
  return rebuild_any(predictor, x);
}

// Counts the columns rebuild would return from the stored shapes alone, without validating them.
// Every branch returns at least 1, so the additive branch's subtraction cannot wrap.
std::size_t predictor_width(const Predictor& predictor) {
  return std::visit(
      Overloaded{
          [](const CrPredictor& p) { return static_cast<std::size_t>(p.centring.cols()) + 1; },
          [](const RePredictor& p) { return static_cast<std::size_t>(p.levels.size()) + 1; },
          [](const CrStablePredictor& p) {
            return static_cast<std::size_t>(p.reparam_v.cols()) + 1;
          },
          [](const AdditivePredictor& p) {
            std::size_t width = 1;
            for (const Predictor& term : p.term_predictors) {
              width += predictor_width(term) - 1;
            }
            return width;
          },
          [](const TensorPredictor& p) { return static_cast<std::size_t>(p.centring.cols()) + 1; },
          [](const LinearPredictor& p) { return p.cols.size() + 1; },
          [](const FactorPredictor& p) {
            // L levels give L − 1 dummies plus the intercept, which is L. For example, 3 levels
            // give 3 columns. Empty levels still count the intercept, giving 1.
            return static_cast<std::size_t>(std::max<Eigen::Index>(p.levels.size(), 1));
          },
          [](const CyclicPredictor& p) { return static_cast<std::size_t>(p.centring.cols()) + 1; },
          [](const VaryingPredictor& p) {
            // Falls back to the intercept alone when `smooth` does not hold exactly one predictor,
            // the case rebuild_varying rejects.
            return p.smooth.size() == 1 ? predictor_width(p.smooth.front()) : std::size_t{1};
          },
          [](const TensorInteractionPredictor& p) {
            return static_cast<std::size_t>(p.centring_a.cols() * p.centring_b.cols()) + 1;
          },
          [](const PSplinePredictor& p) { return static_cast<std::size_t>(p.centring.cols()) + 1; },
      },
      predictor.value);
}

bool uses_later_kinds(const Predictor& predictor) {
  // An additive predictor is judged only by its terms, recursively, so one with no terms gives
  // false.
  if (const auto* additive = std::get_if<AdditivePredictor>(&predictor.value)) {
    return std::ranges::any_of(additive->term_predictors, uses_later_kinds);
  }
  // Cr, Re, CrStable, Additive and Tensor come first in the variant.
  constexpr std::size_t first_format_kinds = 5;
  // Relies on the order of the variant's alternatives: any alternative index from 5 on counts as a
  // later kind.
  return predictor.value.index() >= first_format_kinds;
}

}  // namespace krelm
