// Display texts of KrelmError.
#include "error.hpp"

#include "overloaded.hpp"

namespace krelm {

std::string KrelmError::display() const {
  // The text kinds are prefixed with their category. Writing std::string("interrupted") gives
  // every lambda the same return type, which std::visit requires.
  return std::visit(Overloaded{
                        [](const InvalidParameter& e) { return "invalid parameter: " + e.message; },
                        [](const SingularSystem& e) { return "singular system: " + e.message; },
                        [](const Linalg& e) { return "linalg failure: " + e.message; },
                        [](const Interrupted&) { return std::string("interrupted"); },
                    },
                    value);
}

std::string error_message(const KrelmError& error) {
  // Returns the bare message without the category prefix, so a caller can put the text into its
  // own wording.
  return std::visit(Overloaded{
                        [](const InvalidParameter& e) { return e.message; },
                        [](const SingularSystem& e) { return e.message; },
                        [](const Linalg& e) { return e.message; },
                        [](const Interrupted&) { return std::string(); },
                    },
                    error.value);
}

}  // namespace krelm
