// Working weights and response of one block from the family's pieces, then the products.
#include "working_statistics.hpp"

#include <cmath>
#include <string>

#include "../../family/glm_family.hpp"
#include "../../internal_fault.hpp"
#include "../../products.hpp"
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

// η = offset + Xβ, or the family's start; the offset is part of η in every case.
Vector linear_predictor(const PirlsFamily& family, const RowMatrix& x, const Vector& y,
                        std::span<const double> offset, std::span<const double> beta) {
  Vector eta;
  if (beta.empty()) {
    starting_eta(family, y, eta);
    return eta;
  }
  design_times_into(x, Eigen::Map<const Vector>(beta.data(), x.cols()), eta);
  for (std::size_t i = 0; i < offset.size(); ++i) {
    eta(static_cast<Eigen::Index>(i)) += offset[i];
  }
  return eta;
}

// Fills the sums shared by every family from W and the offset-free working response.
void add_products(const RowMatrix& x, const Vector& weights, const Vector& response,
                  const Vector& fitted, WorkingStatistics& stats) {
  stats.xtwx = weighted_gram(x, as_span(weights));
  stats.xtwz = weighted_cross_product(x, as_span(weights), as_span(response));
  for (Eigen::Index i = 0; i < response.size(); ++i) {
    const double residual = response(i) - fitted(i);
    stats.ztwz += weights(i) * response(i) * response(i);
    stats.pearson += weights(i) * residual * residual;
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
  const Vector& response_values = y;
  if (family == FamilyKind::Gaussian) {
    Vector shifted = y;  // z = y − offset: the working response is W-weighted below
    for (std::size_t i = 0; i < offset.size(); ++i) {
      shifted(static_cast<Eigen::Index>(i)) -= offset[i];
    }
    // W = w and z = y − offset whatever β is; the deviance is the weighted RSS at β.
    const Vector prior = weights.empty() ? Vector::Ones(rows)
                                         : Vector(Eigen::Map<const Vector>(weights.data(), rows));
    const Vector fitted = beta.empty()
                              ? Vector::Zero(rows)
                              : design_times(x, Eigen::Map<const Vector>(beta.data(), x.cols()));
    add_products(x, prior, shifted, fitted, stats);
    stats.deviance = stats.pearson;
    stats.terms_finite = std::isfinite(stats.deviance);
    return stats;
  }
  const Vector shape_values =
      Eigen::Map<const Vector>(shapes.data(), static_cast<Eigen::Index>(shapes.size()));
  const PirlsFamily pieces =
      shapes.empty() ? PirlsFamily{family} : shape_pirls_family(family, shape_values);
  const Vector eta = linear_predictor(pieces, x, response_values, offset, beta);
  Vector mu;
  inverse_link(pieces, eta, mu);
  const CheckedDeviance checked = checked_deviance(pieces, response_values, eta, mu, weights);
  stats.deviance = checked.deviance;
  stats.terms_finite = checked.terms_finite;
  if (!shapes.empty()) {
    stats.shape_loglik = shape_grid_loglik(family, shape_values, response_values, mu, weights);
  }
  Vector working_weights;
  Vector working_response;
  working_weights_and_response(pieces, response_values, eta, mu, weights, working_weights,
                               working_response);
  Vector fitted = eta;
  for (std::size_t i = 0; i < offset.size(); ++i) {
    const auto r = static_cast<Eigen::Index>(i);
    working_response(r) -= offset[i];
    fitted(r) -= offset[i];
  }
  add_products(x, working_weights, working_response, fitted, stats);
  return stats;
}

}  // namespace krelm
