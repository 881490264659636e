// The score context of a one-smooth cr model on simulated data, shared by the score tests.
#pragma once

#include <optional>
#include <utility>

#include "score/score_context.hpp"
#include "test_models.hpp"

namespace krelm::testing {

inline ScoreContext score_context_for(FamilyKind family, const Simulated& data, std::size_t k,
                                      std::optional<Vector> weights = std::nullopt) {
  Design design = cr_design_of(data.x, k);
  return make_score_context(family, design, data.y, std::move(weights));
}

}  // namespace krelm::testing
