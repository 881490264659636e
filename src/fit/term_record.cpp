// The record of terms (see the header).
#include "term_record.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "../overloaded.hpp"
#include "../terms/term_spec.hpp"

namespace krelm {

namespace {

// Gives the name the term list uses for each predictor alternative. The additive alternative has
// no TermSpec, so its name is written out.
std::string_view kind_name(const Predictor& term) {
  return std::visit(
      Overloaded{
          [](const CrPredictor& /*p*/) { return CrTermSpec::name; },
          [](const RePredictor& /*p*/) { return ReTermSpec::name; },
          [](const CrStablePredictor& /*p*/) { return CrStableTermSpec::name; },
          // No fit nests one; named all the same, for a record read from altered bytes.
          [](const AdditivePredictor& /*p*/) { return std::string_view("additive"); },
          [](const TensorPredictor& /*p*/) { return TensorTermSpec::name; },
          [](const LinearPredictor& /*p*/) { return LinearTermSpec::name; },
          [](const FactorPredictor& /*p*/) { return FactorTermSpec::name; },
          [](const CyclicPredictor& /*p*/) { return CyclicTermSpec::name; },
          // A varying-coefficient term is its smooth's kind with a `by` column.
          [](const VaryingPredictor& p) {
            // A varying term with exactly one inner smooth takes that smooth's kind, found by
            // recursion. Any other count falls back to "cr".
            return p.smooth.size() == 1 ? kind_name(p.smooth.front()) : CrTermSpec::name;
          },
          [](const TensorInteractionPredictor& /*p*/) { return TensorInteractionTermSpec::name; },
          [](const PSplinePredictor& /*p*/) { return PSplineTermSpec::name; },
      },
      term.value);
}

// The columns a single-smooth fit reads: column 0, both columns of a tensor product.
std::vector<std::uint64_t> single_smooth_columns(const Predictor& smooth) {
  // A tensor product reads its two margin columns. Every other single smooth is recorded as
  // reading column 0.
  if (const auto* tensor = std::get_if<TensorPredictor>(&smooth.value)) {
    return {tensor->col_a, tensor->col_b};
  }
  return {0};
}

std::string default_label(std::string_view kind, const std::vector<std::uint64_t>& columns,
                          std::optional<std::uint64_t> by) {
  std::string label = std::string(kind) + "(";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Only the last of two or more columns gets "by=", and only when `by` is set. For kind "cr"
    // with columns {0, 2} and by = 2, the label is "cr(x0, by=x2)".
    const bool is_by = by && i + 1 == columns.size() && i > 0;
    label +=
        (i == 0 ? "" : ", ") + std::string(is_by ? "by=" : "") + "x" + std::to_string(columns[i]);
  }
  return label + ")";
}

// Gives NaN for an index past the vector's end, so a penalty index from a record that does not
// match its λ never reads out of bounds.
double at_or_nan(const Vector& values, std::uint64_t index) {
  return index < static_cast<std::uint64_t>(values.size())
             ? values(static_cast<Eigen::Index>(index))
             : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

// The additive case sums its inner terms by recursion. This count is how many consecutive penalty
// indices term_records hands each term.
std::size_t penalty_count(const Predictor& term) {
  return std::visit(Overloaded{
                        [](const CrPredictor& /*p*/) -> std::size_t { return 1; },
                        [](const RePredictor& /*p*/) -> std::size_t { return 1; },
                        [](const CrStablePredictor& /*p*/) -> std::size_t { return 1; },
                        [](const AdditivePredictor& p) -> std::size_t {
                          std::size_t count = 0;
                          for (const Predictor& inner : p.term_predictors) {
                            count += penalty_count(inner);
                          }
                          return count;
                        },
                        [](const TensorPredictor& /*p*/) -> std::size_t { return 2; },
                        [](const LinearPredictor& /*p*/) -> std::size_t { return 0; },
                        [](const FactorPredictor& /*p*/) -> std::size_t { return 0; },
                        [](const CyclicPredictor& /*p*/) -> std::size_t { return 1; },
                        [](const VaryingPredictor& /*p*/) -> std::size_t { return 1; },
                        [](const TensorInteractionPredictor& /*p*/) -> std::size_t { return 2; },
                        [](const PSplinePredictor& /*p*/) -> std::size_t { return 1; },
                    },
                    term.value);
}

std::vector<TermRecord> term_records(const Predictor& predictor, const Vector& lambda,
                                     const Vector& edf_per_penalty,
                                     std::span<const std::string> labels) {
  struct Layout {
    const Predictor* term;
    std::vector<std::uint64_t> columns;
    std::uint64_t first;
    std::uint64_t last;
  };
  std::vector<Layout> layouts;
  if (const auto* additive = std::get_if<AdditivePredictor>(&predictor.value)) {
    // Takes the shortest of the three per-term lists, so lists of unequal length never index past
    // one another. Entries beyond the shortest list get no record.
    const std::size_t count =
        std::min({additive->term_predictors.size(), additive->cols_used.size(),
                  additive->term_col_ranges.size()});
    for (std::size_t t = 0; t < count; ++t) {
      const auto& [first, last] = additive->term_col_ranges[t];
      layouts.push_back({&additive->term_predictors[t], additive->cols_used[t], first, last});
    }
  } else {
    // A single smooth owns coefficients [1, width). Coefficient 0 lies outside the term.
    layouts.push_back({&predictor, single_smooth_columns(predictor), 1,
                       static_cast<std::uint64_t>(predictor_width(predictor))});
  }
  std::vector<TermRecord> records;
  records.reserve(layouts.size());
  std::uint64_t next_penalty = 0;
  for (std::size_t t = 0; t < layouts.size(); ++t) {
    const Layout& layout = layouts[t];
    TermRecord record;
    record.kind = kind_name(*layout.term);
    record.columns = layout.columns;
    record.first = layout.first;
    record.last = layout.last;
    if (const auto* varying = std::get_if<VaryingPredictor>(&layout.term->value)) {
      record.by = varying->by_col;
    }
    // The caller's label is used where one exists at this position. Otherwise the label is built
    // from kind, columns and `by`.
    record.label =
        t < labels.size() ? labels[t] : default_label(record.kind, record.columns, record.by);
    const std::size_t count = penalty_count(*layout.term);
    const auto width = static_cast<double>(layout.last - layout.first);
    record.lambda.resize(static_cast<Eigen::Index>(count));
    // Σ_k edf_k − (count − 1)·width, added in the order of the penalties, from zero: the
    // order that the Python layer's per-term edf used, so the numbers are unchanged.
    double edf = 0.0;
    // Each penalty takes the next index, and next_penalty is never reset between terms, so the
    // terms' penalties form consecutive runs. For example, cr, then te, then cr get {0}, {1, 2}
    // and {3}.
    for (std::size_t k = 0; k < count; ++k) {
      record.penalties.push_back(next_penalty);
      record.lambda(static_cast<Eigen::Index>(k)) = at_or_nan(lambda, next_penalty);
      edf += at_or_nan(edf_per_penalty, next_penalty);
      ++next_penalty;
    }
    // For an unpenalised term, edf is its width. For a te term of width 20 with per-penalty edf 15
    // and 12, edf = 15 + 12 − 1·20 = 7.
    record.edf = count == 0 ? width : edf - static_cast<double>(count - 1) * width;
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace krelm
