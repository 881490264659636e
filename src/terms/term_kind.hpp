// The operations every additive term kind implements. The term list is a variant of kinds,
// and every operation on a term is one std::visit calling the kind's own member: a kind
// that lacks one fails to compile, so a dispatch cannot forget a kind.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../stop_request.hpp"
#include "term_parts.hpp"

namespace krelm {

template <class Kind>
concept TermKind =
    requires(const Kind& term, const MatrixRef& x, const IterationHook* stop,
             std::span<const VectorRef> values, std::span<const Vector> learnt,
             const Support& support, RawBasisSums& raw_sums, SumReader& reader, std::uint64_t rows,
             const LevelCount& levels, std::size_t index, double max_abs_row_sum) {
      /// The kind as the term list names it ("cr", "te", …), in messages.
      { Kind::name } -> std::convertible_to<std::string_view>;
      /// The model columns are held in working units (the linear term's).
      { Kind::in_working_units } -> std::convertible_to<bool>;
      /// A product of two margins with their main effects in it (an overlap suggests "ti").
      { Kind::product_of_margins } -> std::convertible_to<bool>;
      /// The covariate columns read, in order (a `by` column after the smooth's own).
      { term.columns() } -> std::same_as<std::vector<std::uint64_t>>;
      /// What the first pass learns of the data, in order.
      { term.learnt() } -> std::same_as<std::vector<LearntColumn>>;
      /// The basis-size bounds, given the values of each learnt column (all rows, or their
      /// distinct values) and the number of rows.
      { term.check_size(values, rows) } -> std::same_as<Expected<void>>;
      /// An upper bound of the term's width before anything is built, with each column's
      /// distinct values counted as `levels` says (a smooth's k is at most its column's count).
      { term.width_bound(levels) } -> std::same_as<std::uint64_t>;
      /// What names a smooth repeated on the same columns; none for the other kinds.
      { term.repeat_key() } -> std::same_as<std::optional<RepeatKey>>;
      /// The term from all rows at once: its centred block, penalties and predictor.
      { term.build(x, stop) } -> std::same_as<Expected<BuiltTerm>>;
      /// The support from what the first pass learnt (knots, levels, working units).
      { term.support(learnt) } -> std::same_as<Expected<Support>>;
      { term.support_count() } -> std::same_as<std::size_t>;
      /// A support handed in from outside is of the shape the term needs (term `index`).
      { term.check_support(support, index) } -> std::same_as<Expected<void>>;
      /// The raw block of a block of rows; its constraint sums go to `raw_sums`.
      { term.raw_block(support, x, raw_sums) } -> std::same_as<Expected<RawBlock>>;
      /// The term fixed from its support and the sums over all rows.
      { term.plan(support, reader, max_abs_row_sum) } -> std::same_as<Expected<PlannedTerm>>;
    };

}  // namespace krelm
