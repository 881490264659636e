// Core work that Ctrl-C can abandon at once. The core asks its stop hook every few
// milliseconds of work, but a single LAPACK call on a wide model (an eigendecomposition of a
// thousand-column penalty) runs for seconds without asking. So the work runs on a helper
// thread that owns its inputs, while the calling thread waits without the interpreter lock
// and looks at signals every few milliseconds. On Ctrl-C the caller raises KeyboardInterrupt
// at once; the helper, told to stop, ends at its next ask and drops its result.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "pybind.hpp"
#include "stop_request.hpp"

namespace krelm::bindings {

/// How often the waiting caller looks at signals.
constexpr std::chrono::milliseconds signal_poll_interval{10};

/// Counts helpers whose caller has raised and left: the interpreter must not finish while
/// one of them still holds a Python object.
void note_abandoned_work();
/// Called by a helper once its abandoned work has ended and released its Python objects.
void note_abandoned_work_ended();
/// Waits, without the interpreter lock, until every abandoned helper has ended; registered
/// to run at interpreter exit.
void wait_for_abandoned_work();

namespace detail {

template <class Result>
struct AbandonableJob {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;
  std::atomic<bool> stop{false};
  std::optional<Result> result;
  std::exception_ptr failure;  // an allocation failure or an internal fault, raised by the caller
  py::object borrowed;         // what the work reads without owning; released under the lock
};

}  // namespace detail

/// Runs `work(stop_hook)` on a helper thread and returns its result. `borrowed` holds the
/// Python objects whose memory the work reads (a borrowed NumPy buffer): the helper keeps them
/// alive until it ends, even after an abandoned caller has gone. `work` must own everything
/// else it touches and must not touch Python. On a pending signal (KeyboardInterrupt) the
/// caller raises it at once and asks the helper to stop.
template <class Result, class Work>
Result run_abandonable(Work&& work, const py::object& borrowed) {
  using Job = detail::AbandonableJob<Result>;
  auto job = std::make_shared<Job>();
  job->borrowed = borrowed;
  std::thread([job, work = std::forward<Work>(work)]() mutable {
    const IterationHook stop_hook = [&job] { return job->stop.load(std::memory_order_relaxed); };
    std::optional<Result> result;
    std::exception_ptr failure;
    try {
      result.emplace(work(stop_hook));
    } catch (...) {
      failure = std::current_exception();
    }
    bool abandoned = false;
    {
      const std::lock_guard lock(job->mutex);
      job->result = std::move(result);
      job->failure = failure;
      job->done = true;
      abandoned = job->abandoned;
    }
    job->finished.notify_all();
    if (abandoned) {
      {
        const py::gil_scoped_acquire acquire;
        job->borrowed = py::object();
      }
      note_abandoned_work_ended();
    }
  }).detach();
  for (;;) {
    bool done = false;
    {
      const py::gil_scoped_release release;
      std::unique_lock lock(job->mutex);
      done = job->finished.wait_for(lock, signal_poll_interval, [&job] { return job->done; });
    }
    if (done) {
      break;
    }
    if (PyErr_CheckSignals() != 0) {
      bool abandon = false;
      {
        const std::lock_guard lock(job->mutex);
        abandon = !job->done;
        if (abandon) {
          job->abandoned = true;
          job->stop.store(true, std::memory_order_relaxed);
          note_abandoned_work();
        }
      }
      if (!abandon) {
        job->borrowed = py::object();
      }
      throw py::error_already_set();
    }
  }
  job->borrowed = py::object();
  if (job->failure) {
    std::rethrow_exception(job->failure);
  }
  return std::move(*job->result);
}

}  // namespace krelm::bindings
