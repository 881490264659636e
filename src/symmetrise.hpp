// Symmetrising a square matrix that should be symmetric but carries rounding or
// finite-difference noise in its two triangles.
#pragma once

#include "matrix.hpp"

namespace krelm {

/// A_ij = A_ji = (A_ij + A_ji)/2 for every pair i < j; the diagonal is left unchanged.
inline void symmetrise_in_place(RowMatrix& matrix) {
  for (Eigen::Index i = 0; i < matrix.rows(); ++i) {
    for (Eigen::Index j = i + 1; j < matrix.cols(); ++j) {
      const double mean = (matrix(i, j) + matrix(j, i)) / 2.0;
      matrix(i, j) = mean;
      matrix(j, i) = mean;
    }
  }
}

}  // namespace krelm
