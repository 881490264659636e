// The "linear" term (see the header).
#include "linear.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "../design/linear_term.hpp"
#include "../fit/units.hpp"

namespace krelm {

namespace {

// The working units of a column from its moments [count, mean, Σ(x − mean)²]. The two values
// mean ± spread have the column's count-free mean, spread and root mean square, all that
// location_units reads of it, so the units are the ones it gives the whole column.
LocationUnits units_from_moments(const Vector& moments) {
  const double spread = std::sqrt(moments(2) / moments(0));
  const Vector two_values{{moments(1) - spread, moments(1) + spread}};
  return location_units(two_values);
}

}  // namespace

std::vector<std::uint64_t> LinearTermSpec::columns() const { return cols; }

// Each column's range (the variation check), then each one's moments (its working units).
std::vector<LearntColumn> LinearTermSpec::learnt() const {
  std::vector<LearntColumn> columns;
  columns.reserve(2 * cols.size());
  for (const Learnt kind : {Learnt::Range, Learnt::Moments}) {
    for (const std::uint64_t col : cols) {
      columns.push_back({col, kind});
    }
  }
  return columns;
}

Expected<void> LinearTermSpec::check_size(std::span<const VectorRef> /*values*/,
                                          std::uint64_t /*rows*/) {
  return {};
}

std::uint64_t LinearTermSpec::width_bound(const LevelCount& /*levels*/) const {
  return static_cast<std::uint64_t>(cols.size());
}

std::optional<RepeatKey> LinearTermSpec::repeat_key() { return std::nullopt; }

Expected<BuiltTerm> LinearTermSpec::build(const MatrixRef& x, const IterationHook* /*stop*/) const {
  auto block = build_linear_term(x, cols);
  if (!block) {
    return std::unexpected(std::move(block.error()));
  }
  return BuiltTerm{std::move(*block), {}, Predictor{LinearPredictor{cols}}, cols};
}

// The shifts and the scales of the columns' working units.
Expected<Support> LinearTermSpec::support(std::span<const Vector> learnt) const {
  auto checked = check_linear_columns(cols, [&](std::size_t c) -> VectorRef { return learnt[c]; });
  if (!checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const std::size_t width = cols.size();
  Vector shifts(static_cast<Eigen::Index>(width));
  Vector scales(static_cast<Eigen::Index>(width));
  for (std::size_t c = 0; c < width; ++c) {
    const Vector& moments = learnt[width + c];
    if (moments.size() != 3 || !(moments(0) > 0.0)) {
      return std::unexpected(invalid_parameter(
          "chunked fitting: the moments of a linear column must be [count > 0, mean, sum of "
          "squares]; got " +
          std::to_string(moments.size()) + " entries"));
    }
    const LocationUnits units = units_from_moments(moments);
    shifts(static_cast<Eigen::Index>(c)) = units.shift;
    scales(static_cast<Eigen::Index>(c)) = units.scale;
  }
  return Support{std::move(shifts), std::move(scales)};
}

Expected<void> LinearTermSpec::check_support(const Support& support, std::size_t t) const {
  for (const Vector& units : support) {
    if (static_cast<std::size_t>(units.size()) != cols.size()) {
      return std::unexpected(count_mismatch("the working units of term " + std::to_string(t),
                                            static_cast<std::size_t>(units.size()), cols.size()));
    }
  }
  if (!support[0].allFinite() || !(support[1].array() > 0.0).all() || !support[1].allFinite()) {
    return std::unexpected(invalid_parameter("chunked fitting: the working units of term " +
                                             std::to_string(t) +
                                             " must be finite shifts and positive scales"));
  }
  return {};
}

Expected<RawBlock> LinearTermSpec::raw_block(const Support& /*support*/, const MatrixRef& x,
                                             RawBasisSums& /*sums*/) const {
  return RawBlock{linear_block(x, cols)};
}

Expected<PlannedTerm> LinearTermSpec::plan(const Support& /*support*/, SumReader& /*sums*/,
                                           double /*max_abs_row_sum*/) const {
  const auto width = static_cast<Eigen::Index>(cols.size());
  return PlannedTerm{{}, Predictor{LinearPredictor{cols}}, cols, RowMatrix::Identity(width, width)};
}

}  // namespace krelm
