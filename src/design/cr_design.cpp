// Builds the centred cr term (knots, scaled penalty, sum-to-zero centring) and the "cr" design.
#include "cr_design.hpp"

#include <utility>

#include "../basis/cr_basis.hpp"
#include "../internal_fault.hpp"
#include "../transform/centring.hpp"

namespace krelm {

// Builds one cr term: knots placed on the column, the knot penalty formed while asking stop, the
// raw basis evaluated on that same column, and then basis and penalty centred together by
// constrain_smooth. build_cr_design does this for column 0 with sum-to-zero centring and keeps the
// knots and Z in the predictor, so new covariates can be mapped the same way.
Expected<CrTerm> build_cr_term(const MatrixRef& x, std::size_t col, std::size_t k,
                               Centring centring_kind, const IterationHook* stop) {
  if (col >= static_cast<std::size_t>(x.cols())) {
    // An out-of-range column is a caller bug, not a user error, so it faults instead of returning
    // InvalidParameter.
    internal_fault("build_cr_term: column outside x");
  }
  const auto column = x.col(static_cast<Eigen::Index>(col));
  auto basis = place_knots(column, k);
  if (!basis) {
    return std::unexpected(std::move(basis.error()));
  }
  auto penalty = basis->penalty(stop);
  if (!penalty) {
    return std::unexpected(std::move(penalty.error()));
  }
  auto smooth = constrain_smooth(basis->evaluate(column), *penalty, centring_kind, stop);
  if (!smooth) {
    return std::unexpected(std::move(smooth.error()));
  }
  return CrTerm{basis->knots(), std::move(smooth->centring), std::move(smooth->basis),
                std::move(smooth->penalty)};
}

Expected<Design> build_cr_design(const MatrixRef& x, std::size_t k, const IterationHook* stop) {
  auto term = build_cr_term(x, 0, k, Centring::SumToZero, stop);
  if (!term) {
    return std::unexpected(std::move(term.error()));
  }
  // Knots and Z are all prediction needs to rebuild X_raw·Z at new x.
  Predictor predictor{CrPredictor{std::move(term->knots), std::move(term->centring)}};
  return single_smooth_design(term->basis, term->penalty, std::move(predictor));
}

}  // namespace krelm
