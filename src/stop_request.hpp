// A caller's request to abandon a long fit (Ctrl-C in Python). The core asks between units
// of work — outer iterations, line-search trials, inner iterations, and inside the kernels
// whose cost grows with n or p³ (row blocks of a Gram product, columns of an inverse) —
// and, when told to stop, returns the Interrupted error value up through its own frames;
// nothing is thrown.
#pragma once

#include <concepts>
#include <functional>
#include <type_traits>
#include <utility>

#include "error.hpp"
#include "progress_report.hpp"

namespace krelm {

/// What the core asks between units of work: whether to stop (the call), and, optionally,
/// where to report each outer iteration. The report travels with the stop question because
/// every loop that asks the one is a loop whose progress is worth telling; a hook made from
/// a plain `bool()` callable reports nowhere, at no cost.
class IterationHook {
 public:
  IterationHook() = default;
  // Implicit on purpose: any stop callable is a hook that reports nowhere.
  template <class Stop>
    requires(!std::same_as<std::remove_cvref_t<Stop>, IterationHook> &&
             std::is_invocable_r_v<bool, Stop&>)
  IterationHook(Stop stop) : stop_(std::move(stop)) {}
  IterationHook(std::function<bool()> stop, ProgressReport report)
      : stop_(std::move(stop)), report_(std::move(report)) {}

  /// True when a stop question is set.
  explicit operator bool() const { return static_cast<bool>(stop_); }
  /// True when the fit should stop.
  [[nodiscard]] bool operator()() const { return stop_(); }
  /// True when someone listens to progress records: a loop builds none otherwise.
  [[nodiscard]] bool reports() const { return static_cast<bool>(report_); }
  void report(const OuterProgress& progress) const {
    if (report_) {
      report_(progress);
    }
  }

 private:
  std::function<bool()> stop_;
  ProgressReport report_;
};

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
