/*
 * Runs each periodic timer on its own thread, which sleeps on a condition variable until the next
 * due time or until the destructor sets the shared stop flag.
 */
#include "platform/thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace platform {

uint64_t CurrentThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

PeriodicTimer::PeriodicTimer(uint32_t firstDelayMs, uint32_t periodMs, std::function<void()> tick)
    : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_, firstDelayMs, periodMs, tick = std::move(tick)] {
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(firstDelayMs);
    std::unique_lock lock(state->mutex);
    while (!state->wake.wait_until(lock, due, [&] { return state->stopping; })) {
      lock.unlock();
      tick();
      lock.lock();
      // Keep the grid: a slow tick does not shift the ones after it.
      due += std::chrono::milliseconds(periodMs);
      auto now = std::chrono::steady_clock::now();
      // After an overrun the next tick fires at once rather than once per missed period: a 100 ms
      // timer whose first tick ran 250 ms gets due set to now.
      if (due < now) due = now;
    }
  });
}

PeriodicTimer::~PeriodicTimer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  // Joining from within its own tick would fail, so the thread is detached and exits when it sees
  // stopping.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace platform
