// The registry of additive term kinds: the term list is a variant of them, each kind in its
// own file behind the TermKind operations. A new kind is one file pair and one entry here.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "cr.hpp"
#include "cr_stable.hpp"
#include "cyclic.hpp"
#include "factor.hpp"
#include "linear.hpp"
#include "pspline.hpp"
#include "re.hpp"
#include "tensor.hpp"
#include "tensor_interaction.hpp"
#include "term_kind.hpp"

namespace krelm {

/// One additive term, in the order "cr", "cr_stable", "re", "te", "linear", "factor", "cc",
/// "ti", "ps".
using TermSpec =
    std::variant<CrTermSpec, CrStableTermSpec, ReTermSpec, TensorTermSpec, LinearTermSpec,
                 FactorTermSpec, CyclicTermSpec, TensorInteractionTermSpec, PSplineTermSpec>;

template <class Variant>
struct AllTermKinds;
template <class... Kinds>
struct AllTermKinds<std::variant<Kinds...>> {
  static constexpr bool value = (TermKind<Kinds> && ...);
};
static_assert(AllTermKinds<TermSpec>::value, "every term kind implements the TermKind operations");

/// The covariate columns a term reads, in order: [col_a, col_b] for a tensor term, the
/// listed columns of a linear term, and the `by` column after the smooth's own.
[[nodiscard]] inline std::vector<std::uint64_t> columns_read(const TermSpec& term) {
  return std::visit([](const TermKind auto& kind) { return kind.columns(); }, term);
}

}  // namespace krelm
