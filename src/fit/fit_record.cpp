// Record assembly (see the header).
#include "fit_record.hpp"

#include <cmath>

#include "../cholesky_inverse.hpp"
#include "post_fit.hpp"

namespace krelm {

Expected<FinalInference> final_inference(const RowMatrix& x, const InnerFit& fit,
                                         const std::vector<RowMatrix>& penalties, const Vector& rho,
                                         const IterationHook* stop, const RowMatrix* gram) {
  // A⁻¹ is formed once from the final factor and then serves edf, edf_j and the covariance; an
  // error from the inversion is returned unchanged.
  auto inverse = inverse_from_cholesky(fit.chol_factor, stop);
  if (!inverse) {
    return std::unexpected(std::move(inverse.error()));
  }
  FinalInference inference{*std::move(inverse), 0.0, {}};
  if (gram != nullptr) {
    // With `gram` given, edf_total is tr(A⁻¹·gram) and x is not read; otherwise edf_total forms it
    // from x and the working weights.
    inference.edf_total = trace_of_product(inference.inverse, *gram);
  } else {
    auto edf = edf_total(x, fit.working_weights, inference.inverse, stop);
    if (!edf) {
      return std::unexpected(std::move(edf.error()));
    }
    inference.edf_total = *edf;
  }
  inference.edf_per_term = edf_per_penalty(penalties, rho, inference.inverse);
  return inference;
}

FittedGam build_fit_record(FinalInference&& inference, double scale, InnerFit&& fit,
                           RecordSearch&& search, Predictor&& predictor, LinkKind link_kind) {
  FittedGam result;
  result.edf_total = inference.edf_total;
  result.edf_per_term = std::move(inference.edf_per_term);
  result.scale = scale;
  // `inference.inverse` is moved into the covariance here, so edf fields must be copied out before
  // this line.
  result.vcov = posterior_covariance(std::move(inference.inverse), scale);
  result.beta = std::move(fit.beta);
  result.rho = search.rho;
  // λ_j = exp(ρ_j), e.g. ρ = 0 gives λ = 1 and ρ = ln 10 gives 10.
  result.lambda = search.rho.unaryExpr([](double v) { return std::exp(v); });
  result.n = search.x_rows;
  result.n_iters = search.outer.iters;
  result.reml_value = search.outer.value;
  result.shape_params = std::move(search.shape_params);
  // An empty shape vector passes, since all() over no entries is true; scale and edf are not
  // tested here.
  const bool finite = result.beta.array().isFinite().all() && std::isfinite(result.reml_value) &&
                      result.rho.array().isFinite().all() &&
                      result.shape_params.array().isFinite().all();
  result.converged = search.outer.converged && search.inner_converged && finite;
  result.predictor = std::move(predictor);
  result.link_kind = link_kind;
  return result;
}

}  // namespace krelm
