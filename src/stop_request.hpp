// A caller's request to abandon a long fit (Ctrl-C in Python). The core asks between units
// of work — outer iterations, line-search trials, inner iterations — and, when told to stop,
// returns the Interrupted error value up through its own frames; nothing is thrown.
#pragma once

#include <functional>

#include "error.hpp"

namespace krelm {

/// Returns true when the fit should stop.
using IterationHook = std::function<bool()>;

/// True when a hook is set and asks to stop.
[[nodiscard]] inline bool stop_requested(const IterationHook* hook) {
  return hook != nullptr && *hook && (*hook)();
}

[[nodiscard]] inline bool is_interrupted(const KrelmError& error) {
  return std::holds_alternative<Interrupted>(error.value);
}

}  // namespace krelm
