// How long a fit is predicted to run, from its size, its family's driver and the method: the
// cost model behind the long-fit warning, the progress bar of long fits and the suggestion
// of method="fast".
#pragma once

#include <cstdint>
#include <optional>

#include "family/family.hpp"
#include "fit/fit_request.hpp"

namespace krelm::bindings {

/// What a fit's rate depends on besides its size. An unknown family (refused by the fit
/// itself) costs as Gaussian.
struct FitCost {
  std::optional<FamilyKind> kind;
  FitMethod method = FitMethod::Default;
};

/// Seconds of a fit of `width` coefficients over `rows` rows: the p³ decompositions of the
/// outer search, plus the n·p² products of the inner fits at the family's and method's rate.
[[nodiscard]] double predicted_fit_seconds(std::uint64_t width, Eigen::Index rows,
                                           const FitCost& cost);

/// The model width of `request` with random-effect and factor levels counted, which sorts
/// their columns: counted only when the bound, one level per row, already predicts more than
/// `seconds`; the bound is returned otherwise.
[[nodiscard]] std::uint64_t width_when_slower_than(const FitRequest& request, double seconds,
                                                   const FitCost& cost);

}  // namespace krelm::bindings
