// Supports, raw-basis sums and the planned design of the chunked additive model.
#include "term_plan.hpp"

#include <string>
#include <utility>

#include "../../basis/cr_basis.hpp"
#include "../../design/cr_stable_design.hpp"
#include "../../design/re_design.hpp"
#include "../../transform/centring.hpp"

namespace krelm {

namespace {

// A planned term before placement: its centred penalty, its predictor and its width.
struct PlannedTerm {
  RowMatrix penalty;
  Predictor predictor;
  std::uint64_t col = 0;
};

std::uint64_t column_of(const TermSpec& term) {
  return std::visit(
      [](const auto& spec) -> std::uint64_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(spec)>, TensorTermSpec>) {
          return spec.col_a;
        } else {
          return spec.col;
        }
      },
      term);
}

Expected<void> check_sizes(const std::vector<TermSpec>& terms, std::size_t supports) {
  if (supports != terms.size()) {
    return std::unexpected(invalid_parameter(
        "chunked fitting: one support per term is needed; got " + std::to_string(supports) +
        " for " + std::to_string(terms.size()) + " terms"));
  }
  return {};
}

// The centred cr term from its knots and raw sums, with the operations of build_cr_term.
Expected<PlannedTerm> plan_cr(const Vector& knots, const Vector& column_sums,
                              double max_abs_row_sum, std::uint64_t col) {
  auto basis = CrBasis::from_knots(knots);
  if (!basis) {
    return std::unexpected(std::move(basis.error()));
  }
  if (column_sums.size() != knots.size()) {
    return std::unexpected(invalid_parameter(
        "chunked fitting: raw column sums must have one entry per knot; got " +
        std::to_string(column_sums.size()) + " for " + std::to_string(knots.size()) + " knots"));
  }
  // ‖X_raw‖∞ of all rows is the largest absolute row sum, which a 1 × 1 matrix carries.
  const RowMatrix row_norm = RowMatrix::Constant(1, 1, max_abs_row_sum);
  const RowMatrix scaled_penalty = scale_penalty(row_norm, basis->penalty());
  RowMatrix centring = centring_from_constraint(column_sums);
  const RowMatrix zt_penalty = centring.transpose() * scaled_penalty;
  RowMatrix centred_penalty = zt_penalty * centring;
  return PlannedTerm{std::move(centred_penalty),
                     Predictor{CrPredictor{basis->knots(), std::move(centring)}}, col};
}

Expected<PlannedTerm> plan_term(const TermSpec& term, const Vector& support,
                                const Vector& column_sums, double max_abs_row_sum) {
  const std::uint64_t col = column_of(term);
  if (std::holds_alternative<ReTermSpec>(term)) {
    const Eigen::Index levels = support.size();
    return PlannedTerm{RowMatrix::Identity(levels, levels), Predictor{RePredictor{support}}, col};
  }
  auto cr = plan_cr(support, column_sums, max_abs_row_sum, col);
  if (!cr || std::holds_alternative<CrTermSpec>(term)) {
    return cr;
  }
  auto& predictor = std::get<CrPredictor>(cr->predictor.value);
  const auto m = static_cast<std::size_t>(predictor.centring.cols());
  auto reparam = StableReparam::create(cr->penalty, m);
  if (!reparam) {
    return std::unexpected(std::move(reparam.error()));
  }
  const RowMatrix& v = reparam->reparam_v;
  const RowMatrix vt_penalty = v.transpose() * cr->penalty;
  RowMatrix penalty = vt_penalty * v;
  return PlannedTerm{
      std::move(penalty),
      Predictor{CrStablePredictor{std::move(predictor.knots), std::move(predictor.centring),
                                  std::move(reparam->reparam_v)}},
      col};
}

}  // namespace

Expected<void> check_plan_terms(const std::vector<TermSpec>& terms, Eigen::Index width) {
  for (std::size_t t = 0; t < terms.size(); ++t) {
    if (std::holds_alternative<TensorTermSpec>(terms[t])) {
      return std::unexpected(invalid_parameter("chunked fitting: term " + std::to_string(t) +
                                               " is a tensor term; supported terms are cr, "
                                               "cr_stable and re"));
    }
    const std::uint64_t col = column_of(terms[t]);
    if (width >= 0 && col >= static_cast<std::uint64_t>(width)) {
      return std::unexpected(invalid_parameter(
          "Additive term " + std::to_string(t) + " reads column " + std::to_string(col) +
          " but x has only " + std::to_string(width) + " columns"));
    }
  }
  return {};
}

Expected<std::vector<Vector>> term_supports(const std::vector<TermSpec>& terms,
                                            const std::vector<Vector>& distinct_values) {
  if (auto checked = check_plan_terms(terms, -1); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto sized = check_sizes(terms, distinct_values.size()); !sized) {
    return std::unexpected(std::move(sized.error()));
  }
  std::vector<Vector> supports;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const Vector& values = distinct_values[t];
    if (std::holds_alternative<ReTermSpec>(terms[t])) {
      const MatrixView column(values.data(), values.size(), 1, Strides(1, 1));
      auto levels = build_re_term(column, 0);
      if (!levels) {
        return std::unexpected(std::move(levels.error()));
      }
      supports.push_back(std::move(levels->levels));
      continue;
    }
    const std::uint64_t k = std::holds_alternative<CrTermSpec>(terms[t])
                                ? std::get<CrTermSpec>(terms[t]).k
                                : std::get<CrStableTermSpec>(terms[t]).k;
    auto basis = place_knots(values, static_cast<std::size_t>(k));
    if (!basis) {
      return std::unexpected(std::move(basis.error()));
    }
    supports.push_back(basis->knots());
  }
  return supports;
}

Expected<RawBasisSums> raw_basis_sums(const std::vector<TermSpec>& terms,
                                      const std::vector<Vector>& supports, const MatrixRef& x) {
  if (auto checked = check_plan_terms(terms, x.cols()); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto sized = check_sizes(terms, supports.size()); !sized) {
    return std::unexpected(std::move(sized.error()));
  }
  RawBasisSums sums;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    if (std::holds_alternative<ReTermSpec>(terms[t])) {
      sums.column_sums.emplace_back(0);
      sums.max_abs_row_sums.push_back(0.0);
      continue;
    }
    auto basis = CrBasis::from_knots(supports[t]);
    if (!basis) {
      return std::unexpected(std::move(basis.error()));
    }
    const RowMatrix raw = basis->evaluate(x.col(static_cast<Eigen::Index>(column_of(terms[t]))));
    sums.column_sums.push_back(column_sums(raw));
    const double largest = raw.rows() == 0 ? 0.0 : raw.cwiseAbs().rowwise().sum().maxCoeff();
    sums.max_abs_row_sums.push_back(largest);
  }
  return sums;
}

Expected<FastDesign> plan_design(const std::vector<TermSpec>& terms,
                                 const std::vector<Vector>& supports, const RawBasisSums& sums) {
  if (auto checked = check_plan_terms(terms, -1); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  for (const std::size_t count :
       {supports.size(), sums.column_sums.size(), sums.max_abs_row_sums.size()}) {
    if (auto sized = check_sizes(terms, count); !sized) {
      return std::unexpected(std::move(sized.error()));
    }
  }
  std::vector<PlannedTerm> planned;
  std::size_t p = 1;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    auto term = plan_term(terms[t], supports[t], sums.column_sums[t], sums.max_abs_row_sums[t]);
    if (!term) {
      return std::unexpected(std::move(term.error()));
    }
    p += static_cast<std::size_t>(term->penalty.rows());
    planned.push_back(std::move(*term));
  }
  FastDesign design;
  AdditivePredictor predictor;
  std::size_t penalised = 0;
  std::size_t first = 1;
  for (PlannedTerm& term : planned) {
    const auto width = static_cast<std::size_t>(term.penalty.rows());
    RowMatrix penalty = embed_penalty(term.penalty, p, first);
    const RankLogDet rank_logdet = penalty_rank_logdet(penalty);
    penalised += rank_logdet.rank;
    design.penalties.push_back(
        PenaltyBlock{std::move(penalty), rank_logdet.rank, rank_logdet.log_pdet});
    predictor.term_predictors.push_back(std::move(term.predictor));
    predictor.cols_used.push_back({term.col});
    predictor.term_col_ranges.emplace_back(first, first + width);
    first += width;
  }
  design.null_space_dim = p > penalised ? p - penalised : 0;
  design.predictor = Predictor{std::move(predictor)};
  return design;
}

}  // namespace krelm
