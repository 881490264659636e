// The family a fit was made with and the options it was given, kept in the fit so that a
// stored fit says what it models and the statistics of its response can be computed by the
// family's own code.
#pragma once

#include <string>
#include <vector>

#include "../family/family.hpp"

namespace krelm {

/// One option as given (`r` of the ordered categorical family is a whole number).
struct FamilyOption {
  std::string name;
  double value = 0.0;
  bool whole = false;  ///< a count: shown and stored as an integer
};

struct FamilyRecord {
  FamilyKind kind = FamilyKind::Gaussian;
  std::vector<FamilyOption> options;  ///< the given options in the family row's order
};

}  // namespace krelm
