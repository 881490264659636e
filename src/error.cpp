// Display texts of KrelmError.
#include "error.hpp"

#include "format.hpp"
#include "overloaded.hpp"

namespace krelm {

std::string KrelmError::display() const {
  return std::visit(
      Overloaded{
          [](const InvalidParameter& e) { return "invalid parameter: " + e.message; },
          [](const SingularSystem& e) { return "singular system: " + e.message; },
          [](const NotConverged& e) {
            return "solver did not converge after " + std::to_string(e.iters) +
                   " iterations (last grad norm = " + format_scientific3(e.grad_norm) + ")";
          },
          [](const Linalg& e) { return "linalg failure: " + e.message; },
          [](const Interrupted&) { return std::string("interrupted"); },
      },
      value);
}

std::string error_message(const KrelmError& error) {
  return std::visit(Overloaded{
                        [](const InvalidParameter& e) { return e.message; },
                        [](const SingularSystem& e) { return e.message; },
                        [](const NotConverged&) { return std::string(); },
                        [](const Linalg& e) { return e.message; },
                        [](const Interrupted&) { return std::string(); },
                    },
                    error.value);
}

}  // namespace krelm
