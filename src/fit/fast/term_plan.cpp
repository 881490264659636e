// Supports, raw-basis sums and the planned design of the chunked additive model.
#include "term_plan.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "../../basis/cr_basis.hpp"
#include "../../basis/cyclic_basis.hpp"
#include "../../design/cr_stable_design.hpp"
#include "../../design/factor_term.hpp"
#include "../../design/linear_term.hpp"
#include "../../design/re_design.hpp"
#include "../../design/tensor_term.hpp"
#include "../../design/term_overlap.hpp"
#include "../../overloaded.hpp"
#include "../../products.hpp"
#include "../../transform/centring.hpp"
#include "../size_bounds.hpp"
#include "../units.hpp"

namespace krelm {

namespace {

// The fields shared by the one-column smooths cr, cr_stable and cc.
struct Smooth {
  std::uint64_t col = 0;
  std::uint64_t k = 0;
  std::optional<std::uint64_t> by;
  bool cyclic = false;
  bool stable = false;
};

std::optional<Smooth> smooth_of(const TermSpec& term) {
  return std::visit(Overloaded{
                        [](const CrTermSpec& s) -> std::optional<Smooth> {
                          return Smooth{s.col, s.k, s.by, false, false};
                        },
                        [](const CrStableTermSpec& s) -> std::optional<Smooth> {
                          return Smooth{s.col, s.k, s.by, false, true};
                        },
                        [](const CyclicTermSpec& s) -> std::optional<Smooth> {
                          return Smooth{s.col, s.k, s.by, true, false};
                        },
                        [](const auto&) -> std::optional<Smooth> { return std::nullopt; },
                    },
                    term);
}

// The fields shared by the tensor term and the tensor interaction.
struct TwoMargins {
  std::uint64_t col_a = 0;
  std::uint64_t col_b = 0;
  std::uint64_t k_a = 0;
  std::uint64_t k_b = 0;
  bool interaction = false;
};

std::optional<TwoMargins> two_margins_of(const TermSpec& term) {
  return std::visit(Overloaded{
                        [](const TensorTermSpec& s) -> std::optional<TwoMargins> {
                          return TwoMargins{s.col_a, s.col_b, s.k_a, s.k_b, false};
                        },
                        [](const TensorInteractionTermSpec& s) -> std::optional<TwoMargins> {
                          return TwoMargins{s.col_a, s.col_b, s.k_a, s.k_b, true};
                        },
                        [](const auto&) -> std::optional<TwoMargins> { return std::nullopt; },
                    },
                    term);
}

std::vector<LearntColumn> learnt_of(const TermSpec& term) {
  return std::visit(
      Overloaded{
          [](const TensorTermSpec& s) {
            return std::vector<LearntColumn>{{s.col_a, Learnt::Values}, {s.col_b, Learnt::Values}};
          },
          [](const TensorInteractionTermSpec& s) {
            return std::vector<LearntColumn>{{s.col_a, Learnt::Values}, {s.col_b, Learnt::Values}};
          },
          [](const ReTermSpec& s) {
            return std::vector<LearntColumn>{{s.col, Learnt::Levels}};
          },
          [](const FactorTermSpec& s) {
            return std::vector<LearntColumn>{{s.col, Learnt::Levels}};
          },
          [](const LinearTermSpec& s) {
            std::vector<LearntColumn> columns;
            columns.reserve(2 * s.cols.size());
            for (const Learnt kind : {Learnt::Range, Learnt::Moments}) {
              for (const std::uint64_t col : s.cols) {
                columns.push_back({col, kind});
              }
            }
            return columns;
          },
          [](const auto& s) {
            return std::vector<LearntColumn>{{s.col, Learnt::Values}};
          },
      },
      term);
}

// Knots (smooths: one vector, tensors: two), levels (one), or a linear term's shifts and
// scales (two).
std::size_t support_count(const TermSpec& term) {
  return two_margins_of(term) || std::holds_alternative<LinearTermSpec>(term) ? 2 : 1;
}

// The working units of a column from its moments [count, mean, Σ(x − mean)²]. The two values
// mean ± spread have the column's count-free mean, spread and root mean square, all that
// location_units reads of it, so the units are the ones it gives the whole column.
LocationUnits units_from_moments(const Vector& moments) {
  const double spread = std::sqrt(moments(2) / moments(0));
  const Vector two_values{{moments(1) - spread, moments(1) + spread}};
  return location_units(two_values);
}

// A linear term's support: the shifts and the scales of its columns' working units.
Expected<std::vector<Vector>> linear_units_support(std::size_t width, const Vector* moments) {
  Vector shifts(static_cast<Eigen::Index>(width));
  Vector scales(static_cast<Eigen::Index>(width));
  for (std::size_t c = 0; c < width; ++c) {
    if (moments[c].size() != 3 || !(moments[c](0) > 0.0)) {
      return std::unexpected(invalid_parameter(
          "chunked fitting: the moments of a linear column must be [count > 0, mean, sum of "
          "squares]; got " +
          std::to_string(moments[c].size()) + " entries"));
    }
    const LocationUnits units = units_from_moments(moments[c]);
    shifts(static_cast<Eigen::Index>(c)) = units.shift;
    scales(static_cast<Eigen::Index>(c)) = units.scale;
  }
  return std::vector<Vector>{std::move(shifts), std::move(scales)};
}

KrelmError count_mismatch(const std::string& what, std::size_t got, std::size_t expected) {
  return invalid_parameter("chunked fitting: " + what + " must number " + std::to_string(expected) +
                           "; got " + std::to_string(got));
}

Expected<void> check_supports(const std::vector<TermSpec>& terms, const TermSupports& supports) {
  if (supports.size() != terms.size()) {
    return std::unexpected(count_mismatch("the term supports", supports.size(), terms.size()));
  }
  for (std::size_t t = 0; t < terms.size(); ++t) {
    if (supports[t].size() != support_count(terms[t])) {
      return std::unexpected(count_mismatch("the supports of term " + std::to_string(t),
                                            supports[t].size(), support_count(terms[t])));
    }
    const auto* linear = std::get_if<LinearTermSpec>(&terms[t]);
    if (linear == nullptr) {
      continue;
    }
    for (const Vector& units : supports[t]) {
      if (static_cast<std::size_t>(units.size()) != linear->cols.size()) {
        return std::unexpected(count_mismatch("the working units of term " + std::to_string(t),
                                              static_cast<std::size_t>(units.size()),
                                              linear->cols.size()));
      }
    }
    if (!supports[t][0].allFinite() || !(supports[t][1].array() > 0.0).all() ||
        !supports[t][1].allFinite()) {
      return std::unexpected(invalid_parameter("chunked fitting: the working units of term " +
                                               std::to_string(t) +
                                               " must be finite shifts and positive scales"));
    }
  }
  return {};
}

// A one-column smooth's raw basis at `values` (no values: its penalty alone) and penalty.
struct RawSmooth {
  RowMatrix basis;
  RowMatrix penalty;
};

template <class Basis>
Expected<RawSmooth> raw_smooth_of(const Vector& knots, const VectorRef& values) {
  auto basis = Basis::from_knots(knots);
  if (!basis) {
    return std::unexpected(std::move(basis.error()));
  }
  return RawSmooth{basis->evaluate(values), basis->penalty()};
}

Expected<RawSmooth> raw_smooth(const Smooth& smooth, const Vector& knots, const VectorRef& values) {
  return smooth.cyclic ? raw_smooth_of<CyclicBasis>(knots, values)
                       : raw_smooth_of<CrBasis>(knots, values);
}

Expected<TensorMargins> margins_from_knots(const std::vector<Vector>& knots) {
  auto a = CrBasis::from_knots(knots[0]);
  if (!a) {
    return std::unexpected(std::move(a.error()));
  }
  auto b = CrBasis::from_knots(knots[1]);
  if (!b) {
    return std::unexpected(std::move(b.error()));
  }
  return margins_of_bases(std::move(*a), std::move(*b));
}

// The basis sizes fit_additive checks before it builds any term.
Expected<void> check_sizes(const std::vector<TermSpec>& terms, const std::vector<Vector>& learnt,
                           std::uint64_t rows) {
  std::size_t next = 0;
  for (const TermSpec& term : terms) {
    const std::size_t first = next;
    next += learnt_of(term).size();
    if (const auto smooth = smooth_of(term); smooth && !smooth->cyclic) {
      if (auto sized = check_knot_count(learnt[first], smooth->col, smooth->k); !sized) {
        return sized;
      }
    }
    const auto tensor = two_margins_of(term);
    if (!tensor || tensor->interaction) {
      continue;
    }
    auto sized = check_knot_count(learnt[first], tensor->col_a, tensor->k_a, "k_a");
    if (sized) {
      sized = check_knot_count(learnt[first + 1], tensor->col_b, tensor->k_b, "k_b");
    }
    if (sized) {
      sized = check_tensor_size(tensor->k_a, tensor->k_b, rows);
    }
    if (!sized) {
      return sized;
    }
  }
  return {};
}

// One term's support from its learnt columns (`learnt` points at the term's first).
Expected<std::vector<Vector>> support_of(const TermSpec& term, const Vector* learnt) {
  if (const auto smooth = smooth_of(term)) {
    if (const auto* cyclic = std::get_if<CyclicTermSpec>(&term)) {
      auto basis = place_cyclic_knots(learnt[0], smooth->k, cyclic->period);
      if (!basis) {
        return std::unexpected(std::move(basis.error()));
      }
      return std::vector<Vector>{basis->knots()};
    }
    auto basis = place_knots(learnt[0], smooth->k);
    if (!basis) {
      return std::unexpected(std::move(basis.error()));
    }
    return std::vector<Vector>{basis->knots()};
  }
  if (const auto tensor = two_margins_of(term)) {
    auto margins = place_tensor_margins(learnt[0], learnt[1], tensor->col_a, tensor->col_b,
                                        tensor->k_a, tensor->k_b);
    if (!margins) {
      return std::unexpected(std::move(margins.error()));
    }
    return std::vector<Vector>{margins->a.knots(), margins->b.knots()};
  }
  if (const auto* linear = std::get_if<LinearTermSpec>(&term)) {
    auto checked =
        check_linear_columns(linear->cols, [&](std::size_t c) -> VectorRef { return learnt[c]; });
    if (!checked) {
      return std::unexpected(std::move(checked.error()));
    }
    return linear_units_support(linear->cols.size(), learnt + linear->cols.size());
  }
  auto levels = std::holds_alternative<FactorTermSpec>(term)
                    ? factor_levels(learnt[0], std::get<FactorTermSpec>(term).col)
                    : re_levels(learnt[0]);
  if (!levels) {
    return std::unexpected(std::move(levels.error()));
  }
  return std::vector<Vector>{std::move(*levels)};
}

// One term's raw block R_t of a block of rows; its constraint sums go to `sums`.
Expected<RowMatrix> raw_block(const TermSpec& term, const std::vector<Vector>& support,
                              const MatrixRef& x, RawBasisSums& sums) {
  const auto column = [&](std::uint64_t col) { return x.col(static_cast<Eigen::Index>(col)); };
  double max_abs_row_sum = 0.0;
  auto block = [&]() -> Expected<RowMatrix> {
    if (const auto smooth = smooth_of(term)) {
      auto raw = raw_smooth(*smooth, support[0], column(smooth->col));
      if (!raw) {
        return std::unexpected(std::move(raw.error()));
      }
      max_abs_row_sum = largest_abs_row_sum(raw->basis);
      if (smooth->by) {
        raw->basis.array().colwise() *= column(*smooth->by).array();
      } else {
        sums.column_sums.push_back(column_sums(raw->basis));
      }
      return std::move(raw->basis);
    }
    if (const auto tensor = two_margins_of(term)) {
      auto margins = margins_from_knots(support);
      if (!margins) {
        return std::unexpected(std::move(margins.error()));
      }
      const RowMatrix raw_a = margins->a.evaluate(column(tensor->col_a));
      const RowMatrix raw_b = margins->b.evaluate(column(tensor->col_b));
      RowMatrix product = row_tensor_product(raw_a, raw_b);
      if (tensor->interaction) {
        sums.column_sums.push_back(column_sums(raw_a));
        sums.column_sums.push_back(column_sums(raw_b));
      } else {
        sums.column_sums.push_back(column_sums(product));
      }
      return product;
    }
    if (const auto* re = std::get_if<ReTermSpec>(&term)) {
      return re_indicator(support[0], column(re->col));
    }
    if (const auto* factor = std::get_if<FactorTermSpec>(&term)) {
      return factor_dummies(support[0], column(factor->col), factor->col);
    }
    return linear_block(x, std::get<LinearTermSpec>(term).cols);
  }();
  sums.max_abs_row_sums.push_back(max_abs_row_sum);
  return block;
}

// A term as planned: its penalties, predictor and columns, and the transform T_t that maps
// its raw block onto its model columns (X_t = R_t·T_t).
struct PlannedTerm {
  std::vector<RowMatrix> penalties;
  Predictor predictor;
  std::vector<std::uint64_t> cols_used;
  RowMatrix transform;
};

// Hands out the flat list of constraint sums in order, checking each one's length.
class SumReader {
 public:
  explicit SumReader(const std::vector<Vector>& sums) : sums_(sums) {}

  Expected<Vector> next(Eigen::Index size) {
    if (next_ >= sums_.size() || sums_[next_].size() != size) {
      return std::unexpected(invalid_parameter(
          "chunked fitting: raw column sum " + std::to_string(next_) + " must have " +
          std::to_string(size) + " entries; got " +
          (next_ >= sums_.size() ? std::string("none") : std::to_string(sums_[next_].size()))));
    }
    return sums_[next_++];
  }

  [[nodiscard]] bool all_read() const { return next_ == sums_.size(); }

 private:
  const std::vector<Vector>& sums_;
  std::size_t next_ = 0;
};

Expected<PlannedTerm> plan_smooth(const Smooth& smooth, const Vector& knots, SumReader& sums,
                                  double max_abs_row_sum) {
  auto raw = raw_smooth(smooth, knots, Vector());
  if (!raw) {
    return std::unexpected(std::move(raw.error()));
  }
  Vector column_sums;
  if (!smooth.by) {
    auto read = sums.next(raw->penalty.rows());
    if (!read) {
      return std::unexpected(std::move(read.error()));
    }
    column_sums = std::move(*read);
  }
  // Without a hook nothing can stop it.
  ConstrainedPenalty constrained = *constrain_penalty(max_abs_row_sum, column_sums, raw->penalty,
                                                      centring_for(smooth.by), nullptr);
  PlannedTerm planned{{}, Predictor{}, {smooth.col}, constrained.centring};
  if (smooth.stable) {
    auto reparam = StableReparam::create(constrained.penalty,
                                         static_cast<std::size_t>(constrained.centring.cols()));
    if (!reparam) {
      return std::unexpected(std::move(reparam.error()));
    }
    const RowMatrix& v = reparam->reparam_v;
    const RowMatrix vt_penalty = v.transpose() * constrained.penalty;
    planned.penalties.emplace_back(vt_penalty * v);
    planned.transform = constrained.centring * v;
    planned.predictor = Predictor{
        CrStablePredictor{knots, std::move(constrained.centring), std::move(reparam->reparam_v)}};
  } else if (smooth.cyclic) {
    planned.penalties.push_back(std::move(constrained.penalty));
    planned.predictor = Predictor{CyclicPredictor{knots, std::move(constrained.centring)}};
  } else {
    planned.penalties.push_back(std::move(constrained.penalty));
    planned.predictor = Predictor{CrPredictor{knots, std::move(constrained.centring)}};
  }
  if (smooth.by) {
    VaryingPredictor varying{smooth.col, *smooth.by, {}};
    varying.smooth.push_back(std::move(planned.predictor));
    planned.predictor = Predictor{std::move(varying)};
    planned.cols_used.push_back(*smooth.by);
  }
  return planned;
}

// Z_a ⊗ Z_b, margin a's index the slow one, as row_tensor_product orders columns.
RowMatrix kronecker(const RowMatrix& a, const RowMatrix& b) {
  RowMatrix product(a.rows() * b.rows(), a.cols() * b.cols());
  for (Eigen::Index i = 0; i < a.rows(); ++i) {
    for (Eigen::Index j = 0; j < a.cols(); ++j) {
      product.block(i * b.rows(), j * b.cols(), b.rows(), b.cols()) = a(i, j) * b;
    }
  }
  return product;
}

Expected<PlannedTerm> plan_tensor(const TwoMargins& tensor, const std::vector<Vector>& knots,
                                  SumReader& sums) {
  auto margins = margins_from_knots(knots);
  if (!margins) {
    return std::unexpected(std::move(margins.error()));
  }
  const Eigen::Index k_a = knots[0].size();
  const Eigen::Index k_b = knots[1].size();
  if (!tensor.interaction) {
    auto product_sums = sums.next(k_a * k_b);
    if (!product_sums) {
      return std::unexpected(std::move(product_sums.error()));
    }
    // Without a hook nothing can stop it.
    CentredTensor centred = *centre_tensor(*margins, *product_sums, nullptr);
    RowMatrix transform = centred.centring;
    return PlannedTerm{{std::move(centred.penalty_a), std::move(centred.penalty_b)},
                       Predictor{tensor_predictor(tensor.col_a, tensor.col_b, *margins,
                                                  std::move(centred.centring))},
                       {tensor.col_a, tensor.col_b},
                       std::move(transform)};
  }
  auto sums_a = sums.next(k_a);
  if (!sums_a) {
    return std::unexpected(std::move(sums_a.error()));
  }
  auto sums_b = sums.next(k_b);
  if (!sums_b) {
    return std::unexpected(std::move(sums_b.error()));
  }
  CentredInteraction centred = centre_interaction(*margins, *sums_a, *sums_b);
  RowMatrix transform = kronecker(centred.centring_a, centred.centring_b);
  return PlannedTerm{{std::move(centred.penalty_a), std::move(centred.penalty_b)},
                     Predictor{TensorInteractionPredictor{tensor.col_a, tensor.col_b, knots[0],
                                                          knots[1], std::move(centred.centring_a),
                                                          std::move(centred.centring_b)}},
                     {tensor.col_a, tensor.col_b},
                     std::move(transform)};
}

Expected<PlannedTerm> plan_term(const TermSpec& term, const std::vector<Vector>& support,
                                SumReader& sums, double max_abs_row_sum) {
  if (const auto smooth = smooth_of(term)) {
    return plan_smooth(*smooth, support[0], sums, max_abs_row_sum);
  }
  if (const auto tensor = two_margins_of(term)) {
    return plan_tensor(*tensor, support, sums);
  }
  if (const auto* re = std::get_if<ReTermSpec>(&term)) {
    const Eigen::Index levels = support[0].size();
    return PlannedTerm{{RowMatrix::Identity(levels, levels)},
                       Predictor{RePredictor{support[0]}},
                       {re->col},
                       RowMatrix::Identity(levels, levels)};
  }
  if (const auto* factor = std::get_if<FactorTermSpec>(&term)) {
    const Eigen::Index dummies = support[0].size() - 1;
    return PlannedTerm{{},
                       Predictor{FactorPredictor{factor->col, support[0]}},
                       {factor->col},
                       RowMatrix::Identity(dummies, dummies)};
  }
  const auto& cols = std::get<LinearTermSpec>(term).cols;
  const auto width = static_cast<Eigen::Index>(cols.size());
  return PlannedTerm{{}, Predictor{LinearPredictor{cols}}, cols, RowMatrix::Identity(width, width)};
}

// The model's Gram matrix XᵀX = Tᵀ·(RᵀR)·T, T the block-diagonal [1, T_1, T_2, …].
Expected<RowMatrix> model_gram(const std::vector<PlannedTerm>& planned, const RowMatrix& raw_gram,
                               Eigen::Index p) {
  Eigen::Index raw_width = 1;
  for (const PlannedTerm& term : planned) {
    raw_width += term.transform.rows();
  }
  if (raw_gram.rows() != raw_width || raw_gram.cols() != raw_width) {
    return std::unexpected(invalid_parameter(
        "chunked fitting: the raw Gram matrix must be (" + std::to_string(raw_width) + ", " +
        std::to_string(raw_width) + "); got (" + std::to_string(raw_gram.rows()) + ", " +
        std::to_string(raw_gram.cols()) + ")"));
  }
  RowMatrix transform = RowMatrix::Zero(raw_width, p);
  transform(0, 0) = 1.0;
  Eigen::Index row = 1;
  Eigen::Index col = 1;
  for (const PlannedTerm& term : planned) {
    transform.block(row, col, term.transform.rows(), term.transform.cols()) = term.transform;
    row += term.transform.rows();
    col += term.transform.cols();
  }
  const RowMatrix gram_transform = raw_gram * transform;
  return RowMatrix(transform.transpose() * gram_transform);
}

}  // namespace

Expected<void> check_plan_terms(const std::vector<TermSpec>& terms, Eigen::Index width) {
  for (std::size_t t = 0; t < terms.size(); ++t) {
    for (const std::uint64_t col : columns_read(terms[t])) {
      if (col >= static_cast<std::uint64_t>(width)) {
        return std::unexpected(invalid_parameter(
            "Additive term " + std::to_string(t) + " reads column " + std::to_string(col) +
            " but x has only " + std::to_string(width) + " columns"));
      }
    }
  }
  return {};
}

std::vector<LearntColumn> learnt_columns(const std::vector<TermSpec>& terms) {
  std::vector<LearntColumn> columns;
  for (const TermSpec& term : terms) {
    for (const LearntColumn& column : learnt_of(term)) {
      columns.push_back(column);
    }
  }
  return columns;
}

Expected<TermSupports> term_supports(const std::vector<TermSpec>& terms,
                                     const std::vector<Vector>& learnt, std::uint64_t rows) {
  if (const std::size_t expected = learnt_columns(terms).size(); learnt.size() != expected) {
    return std::unexpected(count_mismatch("the learnt columns", learnt.size(), expected));
  }
  if (auto sized = check_sizes(terms, learnt, rows); !sized) {
    return std::unexpected(std::move(sized.error()));
  }
  TermSupports supports;
  std::size_t next = 0;
  for (const TermSpec& term : terms) {
    auto support = support_of(term, learnt.data() + next);
    if (!support) {
      return std::unexpected(std::move(support.error()));
    }
    supports.push_back(std::move(*support));
    next += learnt_of(term).size();
  }
  if (auto repeated = check_repeated_smooths(terms); !repeated) {
    return std::unexpected(std::move(repeated.error()));
  }
  return supports;
}

Expected<RawBasisSums> raw_basis_sums(const std::vector<TermSpec>& terms,
                                      const TermSupports& supports, const MatrixRef& x) {
  if (auto checked = check_plan_terms(terms, x.cols()); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto counted = check_supports(terms, supports); !counted) {
    return std::unexpected(std::move(counted.error()));
  }
  RawBasisSums sums;
  std::vector<RowMatrix> blocks;
  Eigen::Index width = 1;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    auto block = raw_block(terms[t], supports[t], x, sums);
    if (!block) {
      return std::unexpected(std::move(block.error()));
    }
    width += block->cols();
    blocks.push_back(std::move(*block));
  }
  RowMatrix raw(x.rows(), width);
  raw.col(0).setOnes();
  Eigen::Index first = 1;
  for (RowMatrix& block : blocks) {
    raw.middleCols(first, block.cols()) = block;
    first += block.cols();
    block = RowMatrix();  // placed: free it before the next one
  }
  sums.raw_gram = weighted_gram(raw, {});
  return sums;
}

Expected<FastDesign> plan_design(const std::vector<TermSpec>& terms, const TermSupports& supports,
                                 const RawBasisSums& sums) {
  if (auto counted = check_supports(terms, supports); !counted) {
    return std::unexpected(std::move(counted.error()));
  }
  if (sums.max_abs_row_sums.size() != terms.size()) {
    return std::unexpected(
        count_mismatch("the largest row sums", sums.max_abs_row_sums.size(), terms.size()));
  }
  SumReader reader(sums.column_sums);
  std::vector<PlannedTerm> planned;
  std::size_t p = 1;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    auto term = plan_term(terms[t], supports[t], reader, sums.max_abs_row_sums[t]);
    if (!term) {
      return std::unexpected(std::move(term.error()));
    }
    p += static_cast<std::size_t>(term->transform.cols());
    planned.push_back(std::move(*term));
  }
  if (!reader.all_read()) {
    return std::unexpected(invalid_parameter(
        "chunked fitting: more raw column sums than the terms' constraints; got " +
        std::to_string(sums.column_sums.size())));
  }
  auto gram = model_gram(planned, sums.raw_gram, static_cast<Eigen::Index>(p));
  if (!gram) {
    return std::unexpected(std::move(gram.error()));
  }
  FastDesign design;
  AdditivePredictor predictor;
  std::size_t penalised = 0;
  std::size_t first = 1;
  for (PlannedTerm& term : planned) {
    const auto width = static_cast<std::size_t>(term.transform.cols());
    std::vector<PenaltyBlock> blocks = embed_term_penalties(term.penalties, p, first);
    penalised += penalised_directions(blocks);
    for (PenaltyBlock& block : blocks) {
      design.penalties.push_back(std::move(block));
    }
    predictor.term_predictors.push_back(std::move(term.predictor));
    predictor.cols_used.push_back(std::move(term.cols_used));
    predictor.term_col_ranges.emplace_back(first, first + width);
    first += width;
  }
  design.null_space_dim = p > penalised ? p - penalised : 0;
  design.predictor = Predictor{std::move(predictor)};
  if (auto identifiable =
          check_identifiable_from_gram(*gram, design.penalties, design.predictor, terms);
      !identifiable) {
    return std::unexpected(std::move(identifiable.error()));
  }
  return design;
}

std::vector<ColumnUnits> planned_linear_units(const std::vector<TermSpec>& terms,
                                              const TermSupports& supports,
                                              const FastDesign& design) {
  std::vector<ColumnUnits> moved;
  const auto* additive = std::get_if<AdditivePredictor>(&design.predictor.value);
  if (additive == nullptr) {
    return moved;
  }
  for (std::size_t t = 0; t < terms.size() && t < supports.size(); ++t) {
    if (!std::holds_alternative<LinearTermSpec>(terms[t])) {
      continue;
    }
    const Vector& shifts = supports[t][0];
    const Vector& scales = supports[t][1];
    const auto first = static_cast<Eigen::Index>(additive->term_col_ranges[t].first);
    for (Eigen::Index c = 0; c < shifts.size(); ++c) {
      if (shifts(c) != 0.0 || scales(c) != 1.0) {
        moved.push_back({first + c, {shifts(c), scales(c)}});
      }
    }
  }
  return moved;
}

}  // namespace krelm
