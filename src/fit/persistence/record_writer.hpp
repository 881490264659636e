// The JSON body of a serialised fit: the fourteen record fields in declaration order,
// predictors tagged by "kind", float64 arrays as {"v":1,"dim":[…],"data":[…]} objects.
#pragma once

#include <string>

#include "../fitted_gam.hpp"

namespace krelm {

/// The compact JSON document of `fit` (no whitespace; a NaN or an infinity is written as
/// null). Cannot fail.
[[nodiscard]] std::string encode_record_body(const FittedGam& fit);

/// Whether the body carries the family, its options and the term labels: for a fit that
/// recorded its family and is written in the later format anyway (it uses a later kind). A
/// fit of the first kinds only keeps the first format byte for byte, so its frame does not
/// hold them: read back, its terms have their kind-and-columns labels and no family.
[[nodiscard]] bool writes_fit_record(const FittedGam& fit);

}  // namespace krelm
