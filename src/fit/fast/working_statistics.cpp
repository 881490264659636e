// Working weights and response of one block from the family's pieces, then the products.
#include "working_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "../../family/glm_family.hpp"
#include "../../internal_fault.hpp"
#include "../../score/shape_families.hpp"
#include "shape_update.hpp"

namespace krelm {

namespace {

Expected<void> check_lengths(const RowMatrix& x, Eigen::Index y_length,
                             std::span<const double> weights, std::span<const double> offset,
                             std::span<const double> beta) {
  const auto rows = static_cast<std::size_t>(x.rows());
  const auto width = static_cast<std::size_t>(x.cols());
  const auto mismatch = [](const char* what, std::size_t got, std::size_t expected) {
    return std::unexpected(invalid_parameter("working statistics: " + std::string(what) +
                                             " length must be " + std::to_string(expected) +
                                             "; got " + std::to_string(got)));
  };
  if (static_cast<std::size_t>(y_length) != rows) {
    return mismatch("y", static_cast<std::size_t>(y_length), rows);
  }
  if (!weights.empty() && weights.size() != rows) {
    return mismatch("weights", weights.size(), rows);
  }
  if (!offset.empty() && offset.size() != rows) {
    return mismatch("offset", offset.size(), rows);
  }
  if (!beta.empty() && beta.size() != width) {
    return mismatch("beta", beta.size(), width);
  }
  return {};
}

// Rows per slice of a pass. A slice's η, μ, W and z stay in cache and their buffers are
// reused slice after slice, so a pass allocates nothing of size n however many rows it reads.
constexpr Eigen::Index slice_rows = 8192;

// The per-slice buffers, sized for a full slice and shrunk only for the last one.
struct SliceBuffers {
  Vector y;
  Vector eta;  // η, then the offset-free fitted values Xβ
  Vector mu;
  Vector weights;
  Vector response;
  RowMatrix scaled_rows;  // √W_i·x_i, for XᵀWX by a rank update
};

std::span<const double> slice_of(std::span<const double> values, Eigen::Index start,
                                 Eigen::Index rows) {
  return values.empty()
             ? values
             : values.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(rows));
}

// Adds the slice's W, offset-free z and fitted values into the sums: XᵀWX (lower triangle),
// XᵀWz, Σ W·z² and Σ W·(z − Xβ)².
void add_slice_products(const Eigen::Ref<const RowMatrix>& x_slice, SliceBuffers& buffers,
                        WorkingStatistics& stats) {
  const Vector& weights = buffers.weights;
  buffers.scaled_rows = weights.cwiseSqrt().asDiagonal() * x_slice;
  stats.xtwx.selfadjointView<Eigen::Lower>().rankUpdate(buffers.scaled_rows.transpose());
  stats.xtwz.noalias() += x_slice.transpose() * weights.cwiseProduct(buffers.response);
  for (Eigen::Index i = 0; i < weights.size(); ++i) {
    const double response = buffers.response(i);
    const double residual = response - buffers.eta(i);
    stats.ztwz += weights(i) * response * response;
    stats.pearson += weights(i) * residual * residual;
  }
}

// One slice of a non-Gaussian family: η = offset + Xβ (or the family's start), the family's
// pieces, the deviance and, for a shape family, its grid of log-likelihoods.
void add_family_slice(const PirlsFamily& pieces, const Vector& shapes,
                      const Eigen::Ref<const RowMatrix>& x_slice, std::span<const double> weights,
                      std::span<const double> offset, std::span<const double> beta,
                      SliceBuffers& buffers, WorkingStatistics& stats) {
  if (beta.empty()) {
    starting_eta(pieces, buffers.y, buffers.eta);
  } else {
    buffers.eta.noalias() =
        x_slice * Eigen::Map<const Vector>(beta.data(), static_cast<Eigen::Index>(beta.size()));
    for (std::size_t i = 0; i < offset.size(); ++i) {
      buffers.eta(static_cast<Eigen::Index>(i)) += offset[i];
    }
  }
  inverse_link(pieces, buffers.eta, buffers.mu);
  const CheckedDeviance checked =
      checked_deviance(pieces, buffers.y, buffers.eta, buffers.mu, weights);
  stats.deviance += checked.deviance;
  stats.terms_finite = stats.terms_finite && checked.terms_finite;
  if (shapes.size() != 0) {
    const Vector grid = shape_grid_loglik(pieces.kind, shapes, buffers.y, buffers.mu, weights);
    if (stats.shape_loglik.size() == 0) {
      stats.shape_loglik = grid;
    } else {
      stats.shape_loglik += grid;
    }
  }
  working_weights_and_response(pieces, buffers.y, buffers.eta, buffers.mu, weights, buffers.weights,
                               buffers.response);
  for (std::size_t i = 0; i < offset.size(); ++i) {
    const auto r = static_cast<Eigen::Index>(i);
    buffers.response(r) -= offset[i];
    buffers.eta(r) -= offset[i];
  }
}

// One Gaussian slice: W = w and z = y − offset whatever β is; the deviance is the weighted
// RSS at β (β empty: at 0), added with the products.
void add_gaussian_slice(const Eigen::Ref<const RowMatrix>& x_slice, std::span<const double> weights,
                        std::span<const double> offset, std::span<const double> beta,
                        SliceBuffers& buffers) {
  const Eigen::Index rows = x_slice.rows();
  buffers.response = buffers.y;
  for (std::size_t i = 0; i < offset.size(); ++i) {
    buffers.response(static_cast<Eigen::Index>(i)) -= offset[i];
  }
  buffers.weights =
      weights.empty() ? Vector::Ones(rows) : Vector(Eigen::Map<const Vector>(weights.data(), rows));
  if (beta.empty()) {
    buffers.eta.setZero(rows);
  } else {
    buffers.eta.noalias() =
        x_slice * Eigen::Map<const Vector>(beta.data(), static_cast<Eigen::Index>(beta.size()));
  }
}

}  // namespace

WorkingStatistics empty_statistics(Eigen::Index p) {
  return WorkingStatistics{
      RowMatrix::Zero(p, p), Vector::Zero(p), 0.0, 0.0, 0.0, 0, true, Vector(0)};
}

void add_statistics_in_place(WorkingStatistics& total, const WorkingStatistics& part) {
  if (total.xtwz.size() != part.xtwz.size()) {
    internal_fault("add_statistics_in_place: statistics of different widths");
  }
  total.xtwx += part.xtwx;
  total.xtwz += part.xtwz;
  total.ztwz += part.ztwz;
  total.deviance += part.deviance;
  total.pearson += part.pearson;
  total.n += part.n;
  total.terms_finite = total.terms_finite && part.terms_finite;
  if (total.shape_loglik.size() == 0) {
    total.shape_loglik = part.shape_loglik;
  } else if (part.shape_loglik.size() != 0) {
    if (total.shape_loglik.size() != part.shape_loglik.size()) {
      internal_fault("add_statistics_in_place: shape grids of different sizes");
    }
    total.shape_loglik += part.shape_loglik;
  }
}

Expected<WorkingStatistics> working_statistics(FamilyKind family, const RowMatrix& x,
                                               const Vector& y, std::span<const double> weights,
                                               std::span<const double> offset,
                                               std::span<const double> beta,
                                               std::span<const double> shapes) {
  if (auto checked = check_lengths(x, y.size(), weights, offset, beta); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (shapes.size() != fast_shape_count(family)) {
    return std::unexpected(
        invalid_parameter("working statistics: " + std::string(display_name(family)) + " takes " +
                          std::to_string(fast_shape_count(family)) + " shape components; got " +
                          std::to_string(shapes.size())));
  }
  const Eigen::Index rows = x.rows();
  WorkingStatistics stats = empty_statistics(x.cols());
  stats.n = static_cast<std::uint64_t>(rows);
  const bool gaussian = family == FamilyKind::Gaussian;
  const Vector shape_values =
      Eigen::Map<const Vector>(shapes.data(), static_cast<Eigen::Index>(shapes.size()));
  const PirlsFamily pieces =
      shapes.empty() ? PirlsFamily{family} : shape_pirls_family(family, shape_values);
  SliceBuffers buffers;
  for (Eigen::Index start = 0; start < rows; start += slice_rows) {
    const Eigen::Index count = std::min(slice_rows, rows - start);
    const auto x_slice = x.middleRows(start, count);
    const std::span<const double> slice_weights = slice_of(weights, start, count);
    const std::span<const double> slice_offset = slice_of(offset, start, count);
    buffers.y = y.segment(start, count);
    if (gaussian) {
      add_gaussian_slice(x_slice, slice_weights, slice_offset, beta, buffers);
    } else {
      add_family_slice(pieces, shape_values, x_slice, slice_weights, slice_offset, beta, buffers,
                       stats);
    }
    add_slice_products(x_slice, buffers, stats);
  }
  for (Eigen::Index i = 0; i < stats.xtwx.rows(); ++i) {  // the rank updates filled the lower
    for (Eigen::Index j = i + 1; j < stats.xtwx.cols(); ++j) {
      stats.xtwx(i, j) = stats.xtwx(j, i);
    }
  }
  if (gaussian) {
    stats.deviance = stats.pearson;
    stats.terms_finite = std::isfinite(stats.deviance);
  }
  return stats;
}

}  // namespace krelm
