// Scaled t shape decoding and saturated term.
#include "tdist.hpp"

#include <cmath>
#include <numbers>

namespace krelm {

TDistParams tdist_params_from(double log_sigma2, double log_nu_minus_two) {
  return {std::exp(log_sigma2), std::exp(log_nu_minus_two) + 2.0};
}

double tdist_saturated_loglik(std::size_t n, double nu, double sigma2) {
  return -(static_cast<double>(n) / 2.0) * std::log(nu * std::numbers::pi * sigma2);
}

}  // namespace krelm
