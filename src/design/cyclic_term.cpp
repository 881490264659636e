// Builds the cyclic term: knots over the period, scaled penalty, optional centring.
#include "cyclic_term.hpp"

#include <utility>

#include "../transform/centring.hpp"

namespace krelm {

// Two steps, each passing its error on unchanged: place_cyclic_knots fixes the knots from the
// column and the optional period, then constrain_smooth turns the raw basis and penalty into the
// stored centring, basis and penalty.
Expected<CyclicTerm> build_cyclic_term(const MatrixRef& x, std::size_t col, std::size_t k,
                                       const std::optional<Period>& period, Centring centring_kind,
                                       const IterationHook* stop) {
  const auto column = x.col(static_cast<Eigen::Index>(col));
  auto basis = place_cyclic_knots(column, k, period);
  if (!basis) {
    return std::unexpected(std::move(basis.error()));
  }
  // The raw basis is evaluated at the same column the knots were placed from; `stop` is only
  // forwarded, so an interruption comes back as constrain_smooth's error.
  auto smooth = constrain_smooth(basis->evaluate(column), basis->penalty(), centring_kind, stop);
  if (!smooth) {
    return std::unexpected(std::move(smooth.error()));
  }
  // The knots come from the basis object rather than from the inputs.
  return CyclicTerm{basis->knots(), std::move(smooth->centring), std::move(smooth->basis),
                    std::move(smooth->penalty)};
}

}  // namespace krelm
