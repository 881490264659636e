// The count of abandoned helpers, and the exit wait for them (see the header).
#include "abandonable_work.hpp"

namespace krelm::bindings {

namespace {

struct AbandonedWork {
  std::mutex mutex;
  std::condition_variable all_ended;
  int running = 0;
};

// Never destroyed: a helper may still report after static destructors have begun, so the
// one object is leaked on purpose rather than owned.
AbandonedWork& abandoned_work() {
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory,cppcoreguidelines-avoid-non-const-global-variables)
  static auto* work = new AbandonedWork();
  return *work;
}

}  // namespace

void note_abandoned_work() {
  const std::lock_guard lock(abandoned_work().mutex);
  ++abandoned_work().running;
}

void note_abandoned_work_ended() {
  {
    const std::lock_guard lock(abandoned_work().mutex);
    --abandoned_work().running;
  }
  abandoned_work().all_ended.notify_all();
}

void wait_for_abandoned_work() {
  const py::gil_scoped_release release;
  std::unique_lock lock(abandoned_work().mutex);
  abandoned_work().all_ended.wait(lock, [] { return abandoned_work().running == 0; });
}

}  // namespace krelm::bindings
