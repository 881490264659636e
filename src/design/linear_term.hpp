// The unpenalised linear term: chosen covariate columns entering the model as they are, one
// coefficient each, neither centred nor scaled nor penalised.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "../error.hpp"
#include "../matrix.hpp"

namespace krelm {

/// The n × c block of the columns `cols` of x, in that order (each < d is the caller's duty).
/// Errors (InvalidParameter): "linear term: column {col} is listed twice"; "linear term: column
/// {col} has no variation; got every value equal to {value}" (a constant would duplicate the
/// intercept).
[[nodiscard]] Expected<RowMatrix> build_linear_term(const MatrixRef& x,
                                                    const std::vector<std::uint64_t>& cols);

/// The checks of build_linear_term, in its order, with `column_values(c)` the values of
/// cols[c]: all its rows, or any values holding its smallest and largest (data never held
/// whole).
[[nodiscard]] Expected<void> check_linear_columns(
    const std::vector<std::uint64_t>& cols,
    const std::function<VectorRef(std::size_t)>& column_values);

/// The same block at new covariates, without the variation test (a prediction may well be
/// made at one covariate value).
[[nodiscard]] RowMatrix linear_block(const MatrixRef& x, const std::vector<std::uint64_t>& cols);

}  // namespace krelm
