// The one error type of the numerical core. Every fallible core function returns
// std::expected<T, KrelmError>; the bindings turn it into a Python exception once.
#pragma once

#include <expected>
#include <string>
#include <variant>

namespace krelm {

struct InvalidParameter {
  std::string message;
};
struct SingularSystem {
  std::string message;
};
struct Linalg {
  std::string message;
};
/// The caller asked the fit to stop (its hook returned true); the bindings raise the
/// interpreter's pending KeyboardInterrupt for it.
struct Interrupted {};

/// A core failure. A search that stops unconverged is none: its fit says converged = false.
struct KrelmError {
  std::variant<InvalidParameter, SingularSystem, Linalg, Interrupted> value;

  /// "invalid parameter: {message}", "singular system: {message}", ... as users see them.
  [[nodiscard]] std::string display() const;
};

[[nodiscard]] inline KrelmError invalid_parameter(std::string message) {
  return KrelmError{InvalidParameter{std::move(message)}};
}
[[nodiscard]] inline KrelmError singular_system(std::string message) {
  return KrelmError{SingularSystem{std::move(message)}};
}
[[nodiscard]] inline KrelmError linalg_error(std::string message) {
  return KrelmError{Linalg{std::move(message)}};
}

[[nodiscard]] inline KrelmError interrupted() { return KrelmError{Interrupted{}}; }

template <class T>
using Expected = std::expected<T, KrelmError>;

/// The message carried by the text variants; empty for Interrupted.
[[nodiscard]] std::string error_message(const KrelmError& error);

}  // namespace krelm
