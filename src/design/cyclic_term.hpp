// The cyclic cubic regression spline term: a penalised smooth whose curve joins up with its
// first two derivatives at the ends of its period (a seasonal effect), centred by default.
#pragma once

#include <cstddef>
#include <optional>

#include "../basis/cyclic_basis.hpp"
#include "../error.hpp"
#include "../matrix.hpp"
#include "cr_design.hpp"

namespace krelm {

/// One cyclic term over k knots (k − 1 periodic basis functions).
struct CyclicTerm {
  Vector knots;        ///< k knots, the first and last the ends of the period
  RowMatrix centring;  ///< Z, (k−1) × (k−2); the identity when uncentred
  RowMatrix basis;     ///< X_raw·Z
  RowMatrix penalty;   ///< Zᵀ·(φ·S)·Z
};

/// The cyclic term of column `col` of x (col < d is the caller's duty). Errors: those of
/// place_cyclic_knots; Interrupted, from `stop` asked inside the products.
[[nodiscard]] Expected<CyclicTerm> build_cyclic_term(const MatrixRef& x, std::size_t col,
                                                     std::size_t k,
                                                     const std::optional<Period>& period,
                                                     Centring centring = Centring::SumToZero,
                                                     const IterationHook* stop = nullptr);

}  // namespace krelm
