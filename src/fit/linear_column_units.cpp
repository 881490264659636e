// Working units of the linear terms' columns (see the header).
#include "linear_column_units.hpp"

#include <cmath>
#include <variant>

namespace krelm {

// Only an additive predictor carries per-term column ranges, so any other design returns an empty
// list and the later mapping back to caller units does nothing.
std::vector<ColumnUnits> linear_columns_to_working_units(Design& design) {
  std::vector<ColumnUnits> moved;
  const auto* additive = std::get_if<AdditivePredictor>(&design.predictor.value);
  if (additive == nullptr) {
    return moved;
  }
  for (std::size_t t = 0; t < additive->term_predictors.size(); ++t) {
    if (!std::holds_alternative<LinearPredictor>(additive->term_predictors[t].value)) {
      continue;
    }
    // term_col_ranges[t] is the half-open range [first, last) of model-matrix columns that belong
    // to term t.
    const auto [first, last] = additive->term_col_ranges[t];
    for (auto column = static_cast<Eigen::Index>(first); column < static_cast<Eigen::Index>(last);
         ++column) {
      auto values = design.model_matrix.col(column);
      const LocationUnits units = location_units(values);
      // A column whose units come out as shift 0 and scale 1 is not recorded, so it keeps its
      // exact values and the mapping back skips it.
      if (units.shift == 0.0 && units.scale == 1.0) {
        continue;
      }
      moved.push_back({column, units});
    }
  }
  // The columns are rescaled only after every column's units have been read, so each column's
  // units come from its untouched values.
  columns_to_working_units(moved, design.model_matrix);
  return moved;
}

void columns_to_working_units(const std::vector<ColumnUnits>& moved, RowMatrix& model_matrix) {
  for (const ColumnUnits& moved_column : moved) {
    auto values = model_matrix.col(moved_column.column);
    values.array() = (values.array() - moved_column.units.shift) / moved_column.units.scale;
  }
}

void linear_coefficients_to_caller_units(const std::vector<ColumnUnits>& moved, FittedGam& fit) {
  // The covariance is mapped only when it is square and of β's size; an empty or differently sized
  // vcov is left untouched.
  const bool has_vcov = fit.vcov.rows() == fit.beta.size() && fit.vcov.cols() == fit.beta.size();
  for (const ColumnUnits& moved_column : moved) {
    const Eigen::Index j = moved_column.column;
    const double c = moved_column.units.scale;
    // Dividing β_j, then row j and column j of V, by c makes V_jj shrink by c²: c = 4 turns a
    // variance of 32 into 2.
    fit.beta(j) /= c;
    if (has_vcov) {
      fit.vcov.row(j) /= c;
      fit.vcov.col(j) /= c;
    }
    fit.reml_value += std::log(c);
  }
  // The shifts, after the scales: row 0 of T is e₀ − Σ_j shift_j·e_j.
  for (const ColumnUnits& moved_column : moved) {
    const Eigen::Index j = moved_column.column;
    const double shift = moved_column.units.shift;
    if (shift == 0.0) {
      continue;
    }
    // This step uses β_j already in caller scale, which is why it follows the scale loop: shift
    // 2000 with β_j = 0.5 lowers β_0 by 1000.
    fit.beta(0) -= shift * fit.beta(j);
    if (has_vcov) {
      fit.vcov.row(0) -= shift * fit.vcov.row(j);
    }
  }
  // Column 0 is updated only after every row update, which forms (T·V')·Tᵀ: the columns are taken
  // from the row-updated matrix.
  if (has_vcov) {
    for (const ColumnUnits& moved_column : moved) {
      if (moved_column.units.shift != 0.0) {
        fit.vcov.col(0) -= moved_column.units.shift * fit.vcov.col(moved_column.column);
      }
    }
  }
}

}  // namespace krelm
