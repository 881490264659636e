// What a score evaluation reads: the model data (owned, copied once per fit), the
// penalties with their ranks and log pseudo-determinants, and the inner-fit settings.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "../design/design.hpp"
#include "../family/family.hpp"
#include "../inner/closed_form.hpp"
#include "../inner/inner_data.hpp"
#include "../inner/pirls.hpp"
#include "../matrix.hpp"
#include "penalty_logdet.hpp"

namespace krelm {

struct ScoreContext {
  FamilyKind family = FamilyKind::Gaussian;
  RowMatrix x;
  Vector y;
  std::optional<Vector> prior_weights;
  std::optional<Vector> offset;  ///< η = Xβ + offset
  std::vector<RowMatrix> penalties;
  std::vector<std::size_t> ranks;
  std::vector<double> log_pdets;
  std::size_t null_space_dim = 0;
  PenaltyLogDet penalty_logdet;
  std::optional<GaussianGram> gaussian;  ///< Gaussian only: XᵀWX and XᵀWy, formed once
  PirlsSettings settings;
  const IterationHook* stop = nullptr;  ///< the caller's stop request, borrowed for the fit

  [[nodiscard]] InnerData inner_data() const {
    return {x, y, span_of(prior_weights), penalties, stop, span_of(offset)};
  }
  /// The values of an optional vector; empty when it is absent.
  [[nodiscard]] static std::span<const double> span_of(const std::optional<Vector>& values) {
    return values
               ? std::span<const double>(values->data(), static_cast<std::size_t>(values->size()))
               : std::span<const double>{};
  }
  [[nodiscard]] std::size_t n() const { return static_cast<std::size_t>(y.size()); }
  [[nodiscard]] std::size_t m() const { return penalties.size(); }
};

/// Moves the design's model matrix and penalties into a context (no copy of X).
[[nodiscard]] ScoreContext make_score_context(FamilyKind family, Design& design, Vector y,
                                              std::optional<Vector> prior_weights,
                                              std::optional<Vector> offset = std::nullopt);

}  // namespace krelm
