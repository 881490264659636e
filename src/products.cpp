// BLAS-backed products. To BLAS our row-major n × p buffer is the column-major p × n
// matrix Xᵀ, so XᵀX is dsyrk('N') on it and Xβ is dgemv('T').
#include "products.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "lapack.hpp"
#include "symmetrise.hpp"
#include "work_counters.hpp"

namespace krelm {

namespace {

// Rows per block: big enough for BLAS-3 efficiency, small enough to stay in cache.
constexpr Eigen::Index gram_block_rows = 2048;

// Copies each row-major lower entry (row j > column i) into the upper triangle and leaves the
// diagonal alone. The upper half has to be overwritten because dsyrk filled only one triangle, and
// the other still holds the zeros it was created with.
void symmetrise_from_lower_blas(RowMatrix& gram) {
  // dsyrk with uplo 'U' on the column-major view fills our lower triangle.
  for (Eigen::Index i = 0; i < gram.rows(); ++i) {
    for (Eigen::Index j = i + 1; j < gram.cols(); ++j) {
      gram(i, j) = gram(j, i);
    }
  }
}

// G += X_bᵀ·W_b·X_b for one row block (p columns, one weight per row), through `scaled`.
void add_block_gram(const double* block, std::span<const double> block_weights, bool has_negative,
                    RowMatrix& scaled, RowMatrix& gram) {
  // BLAS takes every size and scalar by pointer, with sizes as int, so each one gets a named
  // local.
  const int p = static_cast<int>(gram.cols());
  const auto rows = static_cast<Eigen::Index>(block_weights.size());
  const int block_rows = static_cast<int>(rows);
  const char upper = 'U';
  const char no_transpose = 'N';
  const char transpose = 'T';
  const double one = 1.0;
  const int leading_dimension = p;
  // Signed weights have no real square root, so each row is scaled by w itself and the product is
  // formed in full.
  if (has_negative) {
    // Signed weights (Newton weights): G += (W·X_b)ᵀ X_b with a general product.
    for (Eigen::Index r = 0; r < rows; ++r) {
      const double w = block_weights[static_cast<std::size_t>(r)];
      for (int c = 0; c < p; ++c) {
        scaled(r, c) = w * block[r * p + c];
      }
    }
    // As column-major arrays, block is X_bᵀ (p × rows) and scaled is (W·X_b)ᵀ, so 'N','T' adds
    // X_bᵀ·W·X_b to both triangles of gram; beta one accumulates over blocks.
    dgemm_(&no_transpose, &transpose, &p, &p, &block_rows, &one, block, &leading_dimension,
           scaled.data(), &leading_dimension, &one, gram.data(), &leading_dimension);
    return;
  }
  // Each row is scaled by √w_i so that the symmetric rank update of the scaled block equals
  // X_bᵀW_bX_b. For example, a weight of 4 multiplies the row by 2 and adds 4·x_i x_iᵀ.
  for (Eigen::Index r = 0; r < rows; ++r) {
    const double root = std::sqrt(block_weights[static_cast<std::size_t>(r)]);
    for (int c = 0; c < p; ++c) {
      scaled(r, c) = root * block[r * p + c];
    }
  }
  // scaled may have more rows than this block; only its first `rows` rows are read, which form a
  // contiguous prefix in row-major storage. Beta one adds to the earlier blocks, and only one
  // triangle is written.
  dsyrk_(&upper, &no_transpose, &p, &block_rows, &one, scaled.data(), &leading_dimension, &one,
         gram.data(), &leading_dimension);
}

}  // namespace

// Sets OpenBLAS's thread count, which governs later BLAS calls in general, not only those on this
// thread.
void use_calling_thread_for_blas() { openblas_set_num_threads(1); }

RowMatrix weighted_gram(const RowMatrix& x, std::span<const double> weights) {
  return *weighted_gram(x, weights, nullptr);  // without a hook nothing can stop it
}

Expected<RowMatrix> weighted_gram(const RowMatrix& x, std::span<const double> weights,
                                  const IterationHook* stop) {
  count(work_counters().gram_products);
  const Eigen::Index n = x.rows();
  const int p = static_cast<int>(x.cols());
  RowMatrix gram = RowMatrix::Zero(p, p);
  // With no rows the result is the p × p zero matrix, not an empty one.
  if (n == 0 || p == 0) {
    return gram;
  }
  // !(w >= 0) is also true for NaN, so a NaN weight takes the signed path instead of reaching
  // √NaN. A single such weight switches every block to that path.
  const bool has_negative =
      std::any_of(weights.begin(), weights.end(), [](double w) { return !(w >= 0.0); });
  // Unweighted case: one dsyrk over all of X, read in place as Xᵀ, with beta zero. It needs no
  // scratch and no blocks, and so makes no stop checks.
  if (weights.empty()) {
    const char upper = 'U';
    const char no_transpose = 'N';
    const double one = 1.0;
    const int leading_dimension = p;
    const int rows = static_cast<int>(n);
    const double zero = 0.0;
    dsyrk_(&upper, &no_transpose, &p, &rows, &one, x.data(), &leading_dimension, &zero, gram.data(),
           &leading_dimension);
    symmetrise_from_lower_blas(gram);
    return gram;
  }
  // Scratch for one block, reused by each: n = 5000 gives 2048 × p, filled by blocks of 2048, 2048
  // and 904 rows.
  RowMatrix scaled(std::min(n, gram_block_rows), p);
  StopPoller poller(stop);
  const auto block_work = static_cast<double>(gram_block_rows) * p * p;
  for (Eigen::Index start = 0; start < n; start += gram_block_rows) {
    // The first block always runs. Before each later one the poller is given 2048·p² as the work
    // just done, and an interruption drops the partial sum.
    if (start > 0 && poller.stop_after(block_work)) {
      return std::unexpected(interrupted());
    }
    const Eigen::Index rows = std::min(gram_block_rows, n - start);
    add_block_gram(x.data() + start * p,
                   weights.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(rows)),
                   has_negative, scaled, gram);
  }
  // dgemm filled both triangles and dsyrk only one, so only the dsyrk result is mirrored.
  if (has_negative) {
    symmetrise_in_place(gram);
  } else {
    symmetrise_from_lower_blas(gram);
  }
  return gram;
}

Vector weighted_cross_product(const RowMatrix& x, std::span<const double> weights,
                              std::span<const double> values) {
  count(work_counters().design_products);
  const Eigen::Index n = x.rows();
  const int p = static_cast<int>(x.cols());
  Vector result = Vector::Zero(p);
  if (n == 0 || p == 0) {
    return result;
  }
  // Block by block, so the weighted values stay in cache and no n-sized scratch is needed.
  std::vector<double> weighted(static_cast<std::size_t>(std::min(n, gram_block_rows)));
  // 'N' on the column-major p × rows view X_bᵀ gives X_bᵀ(w∘v)_b, added with beta one to result,
  // which starts at zero. values is read at every row, so it needs n entries; weights needs n
  // entries or none.
  const char no_transpose = 'N';  // column-major Xᵀ (p × rows) times the block of values
  const double one = 1.0;
  const int unit = 1;
  for (Eigen::Index start = 0; start < n; start += gram_block_rows) {
    const Eigen::Index rows = std::min(gram_block_rows, n - start);
    for (Eigen::Index r = 0; r < rows; ++r) {
      const auto i = static_cast<std::size_t>(start + r);
      weighted[static_cast<std::size_t>(r)] = weights.empty() ? values[i] : values[i] * weights[i];
    }
    const int block_rows = static_cast<int>(rows);
    dgemv_(&no_transpose, &p, &block_rows, &one, x.data() + start * p, &p, weighted.data(), &unit,
           &one, result.data(), &unit);
  }
  return result;
}

double weighted_residual_sum_of_squares(const RowMatrix& x, const Vector& beta, const Vector& y,
                                        std::span<const double> weights) {
  count(work_counters().design_products);
  const Eigen::Index n = x.rows();
  const int p = static_cast<int>(x.cols());
  std::vector<double> fitted(static_cast<std::size_t>(std::min(n, gram_block_rows)));
  const char transpose = 'T';
  const double one = 1.0;
  const double zero = 0.0;
  const int unit = 1;
  double total = 0.0;
  for (Eigen::Index start = 0; start < n; start += gram_block_rows) {
    const Eigen::Index rows = std::min(gram_block_rows, n - start);
    const int block_rows = static_cast<int>(rows);
    // With p = 0, Xβ is zero and each residual is y_i. When n = 0 the loop never runs and the sum
    // is 0.
    if (p > 0) {
      dgemv_(&transpose, &p, &block_rows, &one, x.data() + start * p, &p, beta.data(), &unit, &zero,
             fitted.data(), &unit);
    } else {
      std::fill(fitted.begin(), fitted.end(), 0.0);
    }
    for (Eigen::Index r = 0; r < rows; ++r) {
      const auto i = start + r;
      const double residual = y(i) - fitted[static_cast<std::size_t>(r)];
      const double weight = weights.empty() ? 1.0 : weights[static_cast<std::size_t>(i)];
      total += weights.empty() ? residual * residual : weight * residual * residual;
    }
  }
  return total;
}

void design_times_into(const RowMatrix& x, const Vector& beta, Vector& eta_out) {
  count(work_counters().design_products);
  const int n = static_cast<int>(x.rows());
  const int p = static_cast<int>(x.cols());
  // Resized before the early returns, so eta_out always ends with length n.
  eta_out.resize(n);
  if (n == 0) {
    return;
  }
  if (p == 0) {
    eta_out.setZero();
    return;
  }
  const char transpose = 'T';  // (column-major Xᵀ)ᵀ β = Xβ
  const double one = 1.0;
  const double zero = 0.0;
  const int unit = 1;
  dgemv_(&transpose, &p, &n, &one, x.data(), &p, beta.data(), &unit, &zero, eta_out.data(), &unit);
}

Vector design_times(const RowMatrix& x, const Vector& beta) {
  Vector eta;
  design_times_into(x, beta, eta);
  return eta;
}

}  // namespace krelm
