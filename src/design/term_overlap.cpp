// Which terms cannot be fitted together, and why (see the header).
#include "term_overlap.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

std::string_view kind_name(const TermSpec& term) {
  return std::visit([](const TermKind auto& kind) -> std::string_view { return kind.name; }, term);
}

std::string describe(std::size_t t, const TermSpec& term) {
  return "term " + std::to_string(t) + " (" + std::string(kind_name(term)) + " of " +
         column_text(columns_read(term)) + ")";
}

// A product of margins whose overlap a tensor interaction would avoid.
bool is_tensor(const TermSpec& term) {
  return std::visit([](const TermKind auto& kind) -> bool { return kind.product_of_margins; },
                    term);
}

std::optional<RepeatKey> repeat_key(const TermSpec& term) {
  return std::visit([](const TermKind auto& kind) { return kind.repeat_key(); }, term);
}

}  // namespace

// Two smooths of one column are one smooth too many: the same kind twice, or cr next to
// cr_stable (the same smooth in two parametrisations). Tensors count by their column pair.
Expected<void> check_repeated_smooths(const std::vector<TermSpec>& terms) {
  for (std::size_t s = 0; s < terms.size(); ++s) {
    const std::optional<RepeatKey> key_s = repeat_key(terms[s]);
    if (!key_s) {
      continue;  // re, linear and factor are not smooths of a column
    }
    for (std::size_t t = s + 1; t < terms.size(); ++t) {
      const std::optional<RepeatKey> key_t = repeat_key(terms[t]);
      if (!key_t || key_s->group != key_t->group || key_s->columns != key_t->columns) {
        continue;
      }
      return std::unexpected(
          invalid_parameter("Additive terms repeat a smooth: " + describe(s, terms[s]) + " and " +
                            describe(t, terms[t]) + " smooth the same " +
                            column_text(key_s->columns) + "; keep one of them"));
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

// Per term, its unpenalised directions and the model columns they act on.
struct TermDirections {
  Eigen::Index first = 0;
  RowMatrix directions;  // term width × free directions
};

std::vector<TermDirections> term_directions(
    const std::vector<PenaltyBlock>& penalties,
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  std::vector<TermDirections> terms;
  for (const auto& [begin, end] : ranges) {
    const auto first = static_cast<Eigen::Index>(begin);
    const auto width = static_cast<Eigen::Index>(end) - first;
    RowMatrix penalty_sum = RowMatrix::Zero(width, width);
    for (const PenaltyBlock& penalty : penalties) {
      penalty_sum += penalty.matrix.block(first, first, width, width);
    }
    terms.push_back(TermDirections{first, unpenalised_directions(penalty_sum)});
  }
  return terms;
}

// The Gram matrix of the columns [1 | each term's unpenalised part], the lengths of the parts'
// raw columns, and where each term's part begins among them.
struct JointParts {
  RowMatrix gram;
  Vector raw_norms;  // per column of the Gram matrix
  std::vector<Eigen::Index> first;
  std::vector<Eigen::Index> width;
};

JointParts joint_layout(const std::vector<TermDirections>& terms) {
  JointParts joint;
  Eigen::Index column = 1;
  for (const TermDirections& term : terms) {
    joint.first.push_back(column);
    joint.width.push_back(term.directions.cols());
    column += term.directions.cols();
  }
  joint.gram = RowMatrix::Zero(column, column);
  return joint;
}

// Whether the columns [1 | the listed terms' unpenalised parts] are linearly independent,
// judged on the parts' columns centred (their part beside the intercept) and scaled to unit
// length, so that neither a covariate's location (a calendar year) nor its units decide.
// Centring is the Gram matrix's Schur complement in the intercept; a column whose centred
// length is a rounding error of its raw length is constant.
bool independent(const JointParts& joint, const std::vector<std::size_t>& members) {
  constexpr double constant_tolerance = 1e-10;
  std::vector<Eigen::Index> columns;
  for (const std::size_t t : members) {
    for (Eigen::Index c = 0; c < joint.width[t]; ++c) {
      columns.push_back(joint.first[t] + c);
    }
  }
  if (columns.empty()) {
    return true;  // fully penalised terms leave the intercept alone
  }
  const std::vector<Eigen::Index> intercept = {0};
  const Vector cross = joint.gram(columns, intercept);
  const double rows = joint.gram(0, 0);
  const RowMatrix centred = joint.gram(columns, columns) - cross * cross.transpose() / rows;
  const Vector norms = centred.diagonal().cwiseMax(0.0).cwiseSqrt();
  const Vector raw_norms = joint.raw_norms(columns);
  if ((norms.array() <= constant_tolerance * raw_norms.array()).any()) {
    return false;
  }
  const Vector inverse = norms.cwiseInverse();
  const RowMatrix unit = inverse.asDiagonal() * centred * inverse.asDiagonal();
  const auto width = static_cast<Eigen::Index>(columns.size());
  const Eigen::SelfAdjointEigenSolver<RowMatrix> eigen(unit);
  return eigen.eigenvalues().minCoeff() > 1e-10 * static_cast<double>(width + 1);
}

// Terms whose unpenalised parts overlap make the penalised normal equations singular at any
// smoothing parameters. Named pairwise, so the message says which two terms clash.
Expected<void> check_joint_parts(const JointParts& joint, const std::vector<TermSpec>& terms) {
  std::vector<std::size_t> all(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t) {
    all[t] = t;
  }
  if (independent(joint, all)) {
    return {};
  }
  for (std::size_t s = 0; s < terms.size(); ++s) {
    for (std::size_t t = s; t < terms.size(); ++t) {
      if (independent(joint, s == t ? std::vector{s} : std::vector{s, t})) {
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
  // No pair clashes, but a larger set does (a column that is a combination of several
  // others): drop terms while the rest stays dependent, which leaves a smallest clashing set
  // to name.
  std::vector<std::size_t> clashing = all;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    std::vector<std::size_t> without;
    for (const std::size_t kept : clashing) {
      if (kept != t) {
        without.push_back(kept);
      }
    }
    if (!independent(joint, without)) {
      clashing = std::move(without);
    }
  }
  std::string named;
  for (std::size_t i = 0; i < clashing.size(); ++i) {
    named += (i == 0 ? "" : (i + 1 == clashing.size() ? " and " : ", ")) +
             describe(clashing[i], terms[clashing[i]]);
  }
  return std::unexpected(invalid_parameter(
      "Additive terms overlap: " + named +
      " have unpenalised directions that are linearly dependent together (one is a linear "
      "combination of the others), so the model is not identifiable; drop one of them"));
}

const AdditivePredictor& additive_of(const Predictor& predictor, std::size_t terms) {
  const auto* additive = std::get_if<AdditivePredictor>(&predictor.value);
  if (additive == nullptr || additive->term_col_ranges.size() != terms) {
    internal_fault("check_identifiable: design is not the additive design of these terms");
  }
  return *additive;
}

}  // namespace

Expected<void> check_identifiable(const Design& design, const std::vector<TermSpec>& terms) {
  const AdditivePredictor& additive = additive_of(design.predictor, terms.size());
  const std::vector<TermDirections> directions =
      term_directions(design.penalties, additive.term_col_ranges);
  JointParts joint = joint_layout(directions);
  RowMatrix parts(design.model_matrix.rows(), joint.gram.cols());
  parts.col(0).setOnes();
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const RowMatrix& free = directions[t].directions;
    parts.middleCols(joint.first[t], joint.width[t]) =
        design.model_matrix.middleCols(directions[t].first, free.rows()) * free;
  }
  // Centred before the product: the Schur complement of a raw Gram matrix would cancel the
  // digits that tell a column far from zero (a calendar year) from the intercept.
  joint.raw_norms = parts.colwise().norm().transpose();
  const auto free_columns = parts.cols() - 1;
  parts.rightCols(free_columns).rowwise() -= parts.rightCols(free_columns).colwise().mean();
  joint.gram = parts.transpose() * parts;
  return check_joint_parts(joint, terms);
}

Expected<void> check_identifiable_from_gram(const RowMatrix& gram,
                                            const std::vector<PenaltyBlock>& penalties,
                                            const Predictor& predictor,
                                            const std::vector<TermSpec>& terms) {
  const AdditivePredictor& additive = additive_of(predictor, terms.size());
  const std::vector<TermDirections> directions =
      term_directions(penalties, additive.term_col_ranges);
  JointParts joint = joint_layout(directions);
  RowMatrix selection = RowMatrix::Zero(gram.rows(), joint.gram.cols());
  selection(0, 0) = 1.0;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const RowMatrix& free = directions[t].directions;
    selection.block(directions[t].first, joint.first[t], free.rows(), free.cols()) = free;
  }
  const RowMatrix gram_selection = gram * selection;
  joint.gram = selection.transpose() * gram_selection;
  joint.raw_norms = joint.gram.diagonal().cwiseMax(0.0).cwiseSqrt();
  return check_joint_parts(joint, terms);
}

}  // namespace krelm
