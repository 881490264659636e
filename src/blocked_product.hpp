// Dense products that take seconds when a basis is wide (a thousand-column basis times its
// centring, the congruence ZᵀSZ of its penalty), done by row blocks so that a stop request
// is answered between blocks. Each block is an ordinary product of the same depth, and a
// product's rounding depends only on its depth (the blocking of the summed dimension), so the
// result equals the whole product bit for bit.
#pragma once

#include <algorithm>

#include "error.hpp"
#include "matrix.hpp"
#include "stop_request.hpp"

namespace krelm {

/// Blocks start at multiples of this many rows. The product kernel takes rows in groups of a
/// few and sums the rows left over at the end of a block in another order, so only blocks
/// whose sizes are multiples of every group size give the rounding of the whole product.
constexpr Eigen::Index product_block_granule = 16;

/// lhs·rhs (lhs.rows() × rhs.cols()), by row blocks of lhs of about `work_between_stop_asks`
/// multiply-adds, asking `stop` after each. Without a hook, or for a product too small to
/// need asks, one product. Error: Interrupted, the product abandoned.
template <class Lhs, class Rhs>
[[nodiscard]] Expected<RowMatrix> product_asking(const Eigen::MatrixBase<Lhs>& lhs,
                                                 const Eigen::MatrixBase<Rhs>& rhs,
                                                 const IterationHook* stop) {
  RowMatrix result(lhs.rows(), rhs.cols());
  const Eigen::Index rows = lhs.rows();
  const double work_per_row = static_cast<double>(lhs.cols()) * static_cast<double>(rhs.cols());
  if (stop == nullptr || work_per_row * static_cast<double>(rows) <= work_between_stop_asks) {
    result.noalias() = lhs * rhs;
    return result;
  }
  const auto granules_per_ask =
      static_cast<Eigen::Index>(work_between_stop_asks / (work_per_row * product_block_granule));
  const Eigen::Index block_rows =
      product_block_granule * std::max<Eigen::Index>(1, granules_per_ask);
  StopPoller poller(stop);
  Eigen::Index size = 0;
  for (Eigen::Index start = 0; start < rows; start += size) {
    // The last block runs to the end, so its left-over rows are the whole product's.
    size = rows - start < 2 * block_rows ? rows - start : block_rows;
    result.middleRows(start, size).noalias() = lhs.middleRows(start, size) * rhs;
    if (start + size < rows && poller.stop_after(work_per_row * static_cast<double>(size))) {
      return std::unexpected(interrupted());
    }
  }
  return result;
}

/// Zᵀ·S·Z, as (Zᵀ·S)·Z with both products by row blocks. Error: Interrupted.
[[nodiscard]] inline Expected<RowMatrix> congruence_asking(const RowMatrix& z, const RowMatrix& s,
                                                           const IterationHook* stop) {
  auto zt_s = product_asking(z.transpose(), s, stop);
  if (!zt_s) {
    return std::unexpected(std::move(zt_s.error()));
  }
  return product_asking(*zt_s, z, stop);
}

}  // namespace krelm
