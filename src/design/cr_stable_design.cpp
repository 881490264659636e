// Stable reparametrisation of the centred cr term and the "cr_stable" design.
#include "cr_stable_design.hpp"

#include <string>
#include <utility>

#include "../blocked_product.hpp"
#include "../linalg.hpp"
#include "cr_design.hpp"

namespace krelm {

// create eigen-decomposes the centred penalty and reorders it so the largest eigenvalue comes
// first. build_cr_stable_term builds the ordinary cr term first, because its centred penalty is
// what create decomposes, and then rotates the basis to X_c·V and the penalty to Vᵀ·S_c·V. Both
// products are blocked and ask stop. build_cr_stable_design does this for column 0 and keeps the
// knots, Z and V in the predictor so prediction can repeat both maps.
Expected<StableReparam> StableReparam::create(const RowMatrix& inner_penalty, std::size_t m) {
  const auto order = static_cast<Eigen::Index>(m);
  // Example: m = 9 with a 9 × 8 penalty is refused here, before any decomposition.
  if (inner_penalty.rows() != order || inner_penalty.cols() != order) {
    const std::string size = std::to_string(m);
    return std::unexpected(invalid_parameter(
        "StableReparam: inner_penalty must be (" + size + ", " + size + "); got (" +
        std::to_string(inner_penalty.rows()) + ", " + std::to_string(inner_penalty.cols()) + ")"));
  }
  auto eigen = symmetric_eigen(inner_penalty);
  if (!eigen) {
    return std::unexpected(
        linalg_error("eigh failed in StableReparam: " + error_message(eigen.error())));
  }
  // The solver gives ascending order; the design wants the largest first. Signs stay as the
  // solver chose them: V is stored with the fit, so nothing downstream depends on them.
  StableReparam reparam{RowMatrix(order, order), Vector(order)};
  // Reverses the order; with order 3, column 0 takes the solver's column 2.
  for (Eigen::Index i = 0; i < order; ++i) {
    reparam.eigenvalues(i) = eigen->values(order - 1 - i);
    reparam.reparam_v.col(i) = eigen->vectors.col(order - 1 - i);
  }
  return reparam;
}

Expected<CrStableTerm> build_cr_stable_term(const MatrixRef& x, std::size_t col, std::size_t k,
                                            Centring centring, const IterationHook* stop) {
  auto term = build_cr_term(x, col, k, centring, stop);
  if (!term) {
    return std::unexpected(std::move(term.error()));
  }
  // m is the number of columns of Z: k − 1 when centred, k when uncentred.
  const auto m = static_cast<std::size_t>(term->centring.cols());
  auto reparam = StableReparam::create(term->penalty, m);
  if (!reparam) {
    return std::unexpected(std::move(reparam.error()));
  }
  const RowMatrix& v = reparam->reparam_v;
  // Blocked by rows, so the result matches the whole product bit for bit, and stop can end it
  // between blocks.
  auto basis = product_asking(term->basis, v, stop);
  if (!basis) {
    return std::unexpected(std::move(basis.error()));
  }
  // Because V holds the eigenvectors of S_c, the result is diagonal up to rounding, with the
  // eigenvalues in descending order.
  auto penalty = congruence_asking(v, term->penalty, stop);
  if (!penalty) {
    return std::unexpected(std::move(penalty.error()));
  }
  return CrStableTerm{std::move(term->knots), std::move(term->centring),
                      std::move(reparam->reparam_v), *std::move(basis), *std::move(penalty)};
}

Expected<Design> build_cr_stable_design(const MatrixRef& x, std::size_t k,
                                        const IterationHook* stop) {
  auto term = build_cr_stable_term(x, 0, k, Centring::SumToZero, stop);
  if (!term) {
    return std::unexpected(std::move(term.error()));
  }
  Predictor predictor{CrStablePredictor{std::move(term->knots), std::move(term->centring),
                                        std::move(term->reparam_v)}};
  return single_smooth_design(term->basis, term->penalty, std::move(predictor));
}

}  // namespace krelm
