// Supports, raw-basis sums and the planned design of the chunked additive model. Each term
// kind does its own part (src/terms); this file runs the passes over the term list.
#include "term_plan.hpp"

#include <span>
#include <string>
#include <utility>

#include "../../design/term_overlap.hpp"
#include "../../design/term_placement.hpp"
#include "../../products.hpp"

namespace krelm {

namespace {

// Checks each term's supports against its own kind: the outer list needs one entry per term, each
// entry needs the count the kind declares, and then the kind checks the values itself. The first
// failing term's error is returned unchanged.
Expected<void> check_supports(const std::vector<TermSpec>& terms, const TermSupports& supports) {
  if (supports.size() != terms.size()) {
    return std::unexpected(count_mismatch("the term supports", supports.size(), terms.size()));
  }
  for (std::size_t t = 0; t < terms.size(); ++t) {
    auto checked = std::visit(
        [&](const TermKind auto& kind) -> Expected<void> {
          if (supports[t].size() != kind.support_count()) {
            return std::unexpected(count_mismatch("the supports of term " + std::to_string(t),
                                                  supports[t].size(), kind.support_count()));
          }
          return kind.check_support(supports[t], t);
        },
        terms[t]);
    if (!checked) {
      return checked;
    }
  }
  return {};
}

// The basis sizes fit_additive checks before it builds any term.
Expected<void> check_sizes(const std::vector<TermSpec>& terms, const std::vector<Vector>& learnt,
                           std::uint64_t rows) {
  // `next` walks the flat `learnt` list, where each term owns `kind.learnt().size()` consecutive
  // vectors in term order. The caller must already have checked the total length, because
  // `learnt[next + i]` is not bounds-checked here.
  std::size_t next = 0;
  for (const TermSpec& term : terms) {
    auto sized = std::visit(
        [&](const TermKind auto& kind) {
          const std::size_t count = kind.learnt().size();
          std::vector<VectorRef> values;
          values.reserve(count);
          for (std::size_t i = 0; i < count; ++i) {
            values.emplace_back(learnt[next + i]);
          }
          next += count;
          return kind.check_size(values, rows);
        },
        term);
    if (!sized) {
      return sized;
    }
  }
  return {};
}

// The model's Gram matrix XᵀX = Tᵀ·(RᵀR)·T, T the block-diagonal [1, T_1, T_2, …].
Expected<RowMatrix> model_gram(const std::vector<PlannedTerm>& planned, const RowMatrix& raw_gram,
                               Eigen::Index p) {
  // The raw width is 1 for the intercept plus the rows of each term's transform. For example,
  // transforms of 10×9 and 5×4 give a raw Gram of 16×16 and p = 1 + 9 + 4 = 14.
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
  // T maps p model coefficients to raw columns. The intercept maps to itself, and each term's
  // block sits at the next free row and column, so the blocks never overlap.
  RowMatrix transform = RowMatrix::Zero(raw_width, p);
  transform(0, 0) = 1.0;
  Eigen::Index row = 1;
  Eigen::Index col = 1;
  for (const PlannedTerm& term : planned) {
    transform.block(row, col, term.transform.rows(), term.transform.cols()) = term.transform;
    row += term.transform.rows();
    col += term.transform.cols();
  }
  // Multiplying the raw Gram by T first, then by Tᵀ, gives TᵀGT. This has the p×p shape that the
  // identifiability check needs.
  const RowMatrix gram_transform = raw_gram * transform;
  return RowMatrix(transform.transpose() * gram_transform);
}

}  // namespace

Expected<void> check_plan_terms(const std::vector<TermSpec>& terms, Eigen::Index width) {
  return check_term_columns(terms, static_cast<std::uint64_t>(width));
}

// The columns are concatenated in term order. This is the same order that check_sizes and
// term_supports use to slice the flat learnt list.
std::vector<LearntColumn> learnt_columns(const std::vector<TermSpec>& terms) {
  std::vector<LearntColumn> columns;
  for (const TermSpec& term : terms) {
    for (const LearntColumn& column :
         std::visit([](const TermKind auto& kind) { return kind.learnt(); }, term)) {
      columns.push_back(column);
    }
  }
  return columns;
}

Expected<TermSupports> term_supports(const std::vector<TermSpec>& terms,
                                     const std::vector<Vector>& learnt, std::uint64_t rows) {
  // The total length is checked first so that the per-term slicing below, and inside check_sizes,
  // stays inside `learnt`.
  if (const std::size_t expected = learnt_columns(terms).size(); learnt.size() != expected) {
    return std::unexpected(count_mismatch("the learnt columns", learnt.size(), expected));
  }
  if (auto sized = check_sizes(terms, learnt, rows); !sized) {
    return std::unexpected(std::move(sized.error()));
  }
  TermSupports supports;
  std::size_t next = 0;
  for (const TermSpec& term : terms) {
    auto support = std::visit(
        [&](const TermKind auto& kind) {
          const std::size_t count = kind.learnt().size();
          // Each term sees only its own slice of `learnt`, as a span over the caller's vectors
          // rather than a copy.
          const std::span<const Vector> own(learnt.data() + next, count);
          next += count;
          return kind.support(own);
        },
        term);
    if (!support) {
      return std::unexpected(std::move(support.error()));
    }
    supports.push_back(std::move(*support));
  }
  // Repeated smooths are checked only after every term has produced its support, so per-term
  // errors are reported first.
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
  // Column 0 is reserved for the intercept, so the raw width starts at 1 and each block is
  // appended after it.
  Eigen::Index width = 1;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    // `sums` is handed to every term's raw_block. Whatever a term records there is therefore laid
    // down in term order, which is the order plan_design later reads `column_sums` back through
    // SumReader.
    auto block = std::visit(
        [&](const TermKind auto& kind) { return kind.raw_block(supports[t], x, sums); }, terms[t]);
    if (!block) {
      return std::unexpected(std::move(block.error()));
    }
    sums.max_abs_row_sums.push_back(block->max_abs_row_sum);
    width += block->block.cols();
    blocks.push_back(std::move(block->block));
  }
  RowMatrix raw(x.rows(), width);
  raw.col(0).setOnes();
  Eigen::Index first = 1;
  for (RowMatrix& block : blocks) {
    raw.middleCols(first, block.cols()) = block;
    first += block.cols();
    // Each block is released once it has been copied into `raw`. This keeps at most one extra copy
    // of the basis alive at the end of the loop rather than two.
    block = RowMatrix();  // placed: free it before the next one
  }
  // The Gram matrix of the raw basis is formed unweighted, with an empty weight span. model_gram
  // later turns it into the model's XᵀX without rebuilding the model matrix.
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
  // The reader hands out column sums sequentially as each term's plan consumes them. The term
  // order must therefore match the order in which raw_basis_sums produced them.
  SumReader reader(sums.column_sums);
  std::vector<PlannedTerm> planned;
  // p starts at 1 for the intercept and grows by each planned term's column count. It must equal
  // the column count that model_gram builds T with.
  std::size_t p = 1;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    auto term = std::visit(
        [&](const TermKind auto& kind) {
          return kind.plan(supports[t], reader, sums.max_abs_row_sums[t]);
        },
        terms[t]);
    if (!term) {
      return std::unexpected(std::move(term.error()));
    }
    p += static_cast<std::size_t>(term->transform.cols());
    planned.push_back(std::move(*term));
  }
  // Sums left unread mean the supplied sums do not match these terms' constraints, so the plan is
  // rejected rather than silently ignoring them.
  if (!reader.all_read()) {
    return std::unexpected(invalid_parameter(
        "chunked fitting: more raw column sums than the terms' constraints; got " +
        std::to_string(sums.column_sums.size())));
  }
  auto gram = model_gram(planned, sums.raw_gram, static_cast<Eigen::Index>(p));
  if (!gram) {
    return std::unexpected(std::move(gram.error()));
  }
  std::vector<TermPlacement> placements;
  placements.reserve(planned.size());
  for (PlannedTerm& term : planned) {
    placements.push_back(TermPlacement{term.transform.cols(), std::move(term.penalties),
                                       std::move(term.predictor), std::move(term.cols_used)});
  }
  // Without a hook nothing can fail.
  PlacedTerms placed = *place_terms(std::move(placements));
  FastDesign design;
  design.penalties = std::move(placed.penalties);
  design.null_space_dim = placed.null_space_dim;
  design.predictor = std::move(placed.predictor);
  // Identifiability is judged from the Gram matrix and the penalties alone, since no model matrix
  // exists in the chunked path.
  if (auto identifiable =
          check_identifiable_from_gram(*gram, design.penalties, design.predictor, terms);
      !identifiable) {
    return std::unexpected(std::move(identifiable.error()));
  }
  return design;
}

// Lists the model columns whose term works in working units and whose shift or scale is not the
// identity pair (0, 1). A non-additive predictor gives an empty list. For example, a term starting
// at column 5 with shifts (0, 2) and scales (1, 1) yields only column 6 with (2, 1).
std::vector<ColumnUnits> planned_linear_units(const std::vector<TermSpec>& terms,
                                              const TermSupports& supports,
                                              const FastDesign& design) {
  std::vector<ColumnUnits> moved;
  const auto* additive = std::get_if<AdditivePredictor>(&design.predictor.value);
  if (additive == nullptr) {
    return moved;
  }
  // The loop is bounded by both sizes, so a supports list shorter than the term list cannot be
  // indexed past its end.
  for (std::size_t t = 0; t < terms.size() && t < supports.size(); ++t) {
    const bool in_working_units =
        std::visit([](const TermKind auto& kind) { return kind.in_working_units; }, terms[t]);
    if (!in_working_units) {
      continue;
    }
    const Vector& shifts = supports[t][0];
    const Vector& scales = supports[t][1];
    const auto first = static_cast<Eigen::Index>(additive->term_col_ranges[t].first);
    for (Eigen::Index c = 0; c < shifts.size(); ++c) {
      // The comparison is exact: only columns left exactly at shift 0 and scale 1 are omitted.
      if (shifts(c) != 0.0 || scales(c) != 1.0) {
        moved.push_back({first + c, {shifts(c), scales(c)}});
      }
    }
  }
  return moved;
}

}  // namespace krelm
