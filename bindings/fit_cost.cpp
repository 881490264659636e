// The cost model of a fit (see the header). Calibrated on the development machine (two
// cores, OpenBLAS); `benchmarks/fit_cost.py` (wide gaussian fits) and
// `benchmarks/progress_cost.py` (poisson fits of many rows) repeat the measurements.
#include "fit_cost.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace krelm::bindings {

namespace {

// The outer search repeats decompositions of p × p matrices, which dominate a wide fit: a
// gaussian fit of one k = 2000 smooth took 346 s, so about 4.3e-8 s per p³.
constexpr double seconds_per_cubed_width = 4.3e-8;
// Seconds per row and squared width of the row-bound work. Gaussian: its Gram product is
// formed once, about a tenth of the p³ rate (the long-fit warning's calibration, made on
// wide fits). A default fit of another family repeats penalised IRLS to convergence at every
// trial of the outer search and differentiates its weights: a poisson y ~ s(x1) + s(x2) fit
// (p = 19) took 7.9 s at n = 1e5 and 1.6 s at n = 2e4, about 2.2e-7 s per n·p². The fast
// method fitted the same poisson model in 6 passes and 1.4 s at n = 1e5 (the gaussian
// default fit: 1.3 s), about 3.8e-8 s per n·p² with the design's construction included.
constexpr double gaussian_seconds_per_row_width2 = seconds_per_cubed_width / 10.0;
constexpr double iterated_seconds_per_row_width2 = 2.2e-7;
constexpr double fast_seconds_per_row_width2 = 3.8e-8;

double row_rate(const FitCost& cost) {
  if (!cost.kind || *cost.kind == FamilyKind::Gaussian) {
    return gaussian_seconds_per_row_width2;
  }
  return cost.method == FitMethod::Fast ? fast_seconds_per_row_width2
                                        : iterated_seconds_per_row_width2;
}

std::uint64_t distinct_values(const MatrixRef& x, std::uint64_t col) {
  if (col >= static_cast<std::uint64_t>(x.cols())) {
    return static_cast<std::uint64_t>(x.rows());  // the fit refuses the term itself
  }
  // NaN is skipped: it would break the ordering the sort needs, and the fit refuses it anyway.
  std::vector<double> values;
  values.reserve(static_cast<std::size_t>(x.rows()));
  for (Eigen::Index r = 0; r < x.rows(); ++r) {
    const double value = x(r, static_cast<Eigen::Index>(col));
    if (!std::isnan(value)) {
      values.push_back(value);
    }
  }
  std::ranges::sort(values);
  return static_cast<std::uint64_t>(
      std::ranges::distance(values.begin(), std::ranges::unique(values).begin()));
}

}  // namespace

double predicted_fit_seconds(std::uint64_t width, Eigen::Index rows, const FitCost& cost) {
  const auto p = static_cast<double>(width);
  return p * p * (seconds_per_cubed_width * p + row_rate(cost) * static_cast<double>(rows));
}

std::uint64_t width_when_slower_than(const FitRequest& request, double seconds,
                                     const FitCost& cost) {
  const std::uint64_t bound = model_width_bound(request);
  if (predicted_fit_seconds(bound, request.x.rows(), cost) <= seconds) {
    return bound;
  }
  return model_width(request,
                     [&request](std::uint64_t col) { return distinct_values(request.x, col); });
}

}  // namespace krelm::bindings
