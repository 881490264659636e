// A caller's request to abandon a long fit (Ctrl-C in Python). The core asks between units
// of work — outer iterations, line-search trials, inner iterations, and inside the kernels
// whose cost grows with n or p³ (row blocks of a Gram product, columns of an inverse) —
// and, when told to stop, returns the Interrupted error value up through its own frames;
// nothing is thrown.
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

/// Multiply-adds between two asks inside a kernel: a few milliseconds of arithmetic, so a
/// stop is noticed well within a second while the ask (which takes the interpreter lock
/// in Python) stays unmeasurable next to the work.
constexpr double work_between_stop_asks = 1e7;

/// Counts a kernel's work and asks the hook once `work_between_stop_asks` has been done
/// since the last ask, so the kernel can report per row block or per column at no cost.
class StopPoller {
 public:
  explicit StopPoller(const IterationHook* hook) : hook_(hook) {}

  /// Adds `work` multiply-adds; true when the hook, asked because the budget is spent, says
  /// stop.
  [[nodiscard]] bool stop_after(double work) {
    if (hook_ == nullptr) {
      return false;
    }
    pending_work_ += work;
    if (pending_work_ < work_between_stop_asks) {
      return false;
    }
    pending_work_ = 0.0;
    return stop_requested(hook_);
  }

 private:
  const IterationHook* hook_;
  double pending_work_ = 0.0;
};

}  // namespace krelm
