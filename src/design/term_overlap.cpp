// Which terms cannot be fitted together, and why (see the header).
#include "term_overlap.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <variant>

#include "../internal_fault.hpp"

namespace krelm {

namespace {

std::string column_text(const std::vector<std::uint64_t>& columns) {
  std::string text;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(columns[i]);
  }
  return columns.size() == 1 ? "column " + text : "columns (" + text + ")";
}

const char* kind_name(const TermSpec& term) {
  static constexpr std::array<const char*, 8> names = {"cr",     "cr_stable", "re", "te",
                                                        "linear", "factor",    "cc", "ti"};
  static_assert(names.size() == std::variant_size_v<TermSpec>);
  return names[term.index()];
}

std::string describe(std::size_t t, const TermSpec& term) {
  return "term " + std::to_string(t) + " (" + kind_name(term) + " of " +
         column_text(columns_read(term)) + ")";
}

bool is_tensor(const TermSpec& term) { return std::holds_alternative<TensorTermSpec>(term); }

}  // namespace

// Two smooths of one column are one smooth too many: the same kind twice, or cr next to
// cr_stable (the same smooth in two parametrisations). Tensors count by their column pair.
Expected<void> check_repeated_smooths(const std::vector<TermSpec>& terms) {
  const auto family = [](const TermSpec& term) -> int {
    switch (term.index()) {
      case 0:
      case 1:
        return 0;  // cr and cr_stable
      case 3:
        return 3;
      case 6:
        return 6;
      case 7:
        return 7;
      default:
        return -1;  // re, linear and factor are not smooths of a column
    }
  };
  for (std::size_t s = 0; s < terms.size(); ++s) {
    for (std::size_t t = s + 1; t < terms.size(); ++t) {
      if (family(terms[s]) < 0 || family(terms[s]) != family(terms[t])) {
        continue;
      }
      auto cols_s = columns_read(terms[s]);
      auto cols_t = columns_read(terms[t]);
      if (terms[s].index() == 3 || terms[s].index() == 7) {
        std::ranges::sort(cols_s);
        std::ranges::sort(cols_t);
      }
      if (cols_s == cols_t) {
        return std::unexpected(invalid_parameter(
            "Additive terms repeat a smooth: " + describe(s, terms[s]) + " and " +
            describe(t, terms[t]) + " smooth the same " + column_text(cols_s) +
            "; keep one of them"));
      }
    }
  }
  return {};
}

namespace {

// The directions a term leaves unpenalised, as columns of its block: the null space of the
// sum of its penalties (all of the block for an unpenalised term).
RowMatrix unpenalised_directions(const RowMatrix& penalty_sum) {
  const Eigen::Index w = penalty_sum.rows();
  const Eigen::SelfAdjointEigenSolver<RowMatrix> eigen(penalty_sum);
  const double top = w == 0 ? 1.0 : std::max(1.0, eigen.eigenvalues().maxCoeff());
  std::vector<Eigen::Index> kept;
  for (Eigen::Index i = 0; i < w; ++i) {
    if (eigen.eigenvalues()(i) <= 1e-10 * top) {
      kept.push_back(i);
    }
  }
  RowMatrix directions(w, static_cast<Eigen::Index>(kept.size()));
  for (std::size_t j = 0; j < kept.size(); ++j) {
    directions.col(static_cast<Eigen::Index>(j)) = eigen.eigenvectors().col(kept[j]);
  }
  return directions;
}

// Whether the columns [1 | the listed terms' unpenalised parts] are linearly independent,
// judged on the parts' columns centred (their part beside the intercept) and scaled to unit
// length, so that neither a covariate's location (a calendar year) nor its units decide.
// A column whose centred length is a rounding error of its own length is constant.
bool independent(const std::vector<RowMatrix>& parts, const std::vector<std::size_t>& members,
                 Eigen::Index rows) {
  constexpr double constant_tolerance = 1e-10;
  Eigen::Index width = 0;
  for (const std::size_t t : members) {
    width += parts[t].cols();
  }
  RowMatrix centred(rows, width);
  Eigen::Index first = 0;
  for (const std::size_t t : members) {
    centred.middleCols(first, parts[t].cols()) = parts[t];
    first += parts[t].cols();
  }
  if (width == 0) {
    return true;  // fully penalised terms leave the intercept alone
  }
  const Vector raw_norms = centred.colwise().norm();
  centred.rowwise() -= centred.colwise().mean();
  const Vector norms = centred.colwise().norm();
  if ((norms.array() <= constant_tolerance * raw_norms.array()).any()) {
    return false;
  }
  centred.array().rowwise() /= norms.transpose().array();
  const Eigen::SelfAdjointEigenSolver<RowMatrix> eigen(centred.transpose() * centred);
  return eigen.eigenvalues().minCoeff() > 1e-10 * static_cast<double>(width + 1);
}

// Terms whose unpenalised parts overlap make the penalised normal equations singular at any
// smoothing parameters. Named pairwise, so the message says which two terms clash.
}  // namespace

Expected<void> check_identifiable(const Design& design, const std::vector<TermSpec>& terms) {
  const auto* additive = std::get_if<AdditivePredictor>(&design.predictor.value);
  if (additive == nullptr || additive->term_col_ranges.size() != terms.size()) {
    internal_fault("check_identifiable: design is not the additive design of these terms");
  }
  const Eigen::Index rows = design.model_matrix.rows();
  std::vector<RowMatrix> parts;
  std::vector<std::size_t> all;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const auto first = static_cast<Eigen::Index>(additive->term_col_ranges[t].first);
    const auto width =
        static_cast<Eigen::Index>(additive->term_col_ranges[t].second) - first;
    RowMatrix penalty_sum = RowMatrix::Zero(width, width);
    for (const PenaltyBlock& penalty : design.penalties) {
      penalty_sum += penalty.matrix.block(first, first, width, width);
    }
    parts.push_back(design.model_matrix.middleCols(first, width) *
                    unpenalised_directions(penalty_sum));
    all.push_back(t);
  }
  if (independent(parts, all, rows)) {
    return {};
  }
  for (std::size_t s = 0; s < terms.size(); ++s) {
    for (std::size_t t = s; t < terms.size(); ++t) {
      if (independent(parts, s == t ? std::vector{s} : std::vector{s, t}, rows)) {
        continue;
      }
      if (s == t) {
        return std::unexpected(invalid_parameter(
            "Additive " + describe(s, terms[s]) +
            " is not identifiable next to the intercept: its unpenalised part is constant or "
            "collinear"));
      }
      const bool tensor = is_tensor(terms[s]) || is_tensor(terms[t]);
      return std::unexpected(invalid_parameter(
          "Additive terms overlap: " + describe(s, terms[s]) + " and " + describe(t, terms[t]) +
          " share unpenalised directions, so the model is not identifiable; " +
          (tensor ? "write the joint effect as a tensor interaction ((a, b), \"ti\", (k_a, k_b)) "
                    "next to its main effects"
                  : "drop one of the two terms")));
    }
  }
  return std::unexpected(invalid_parameter(
      "Additive terms overlap: their unpenalised directions are linearly dependent together, so "
      "the model is not identifiable; drop a term"));
}


}  // namespace krelm
