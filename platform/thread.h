#pragma once
// Thread identity and a periodic timer on a thread of its own (the progress sampler's
// timer queue).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

uint64_t CurrentThreadId();

class PeriodicTimer {
 public:
  // Calls `tick` after firstDelayMs and then every periodMs until destroyed.
  PeriodicTimer(uint32_t firstDelayMs, uint32_t periodMs, std::function<void()> tick);
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
  };
  // Shared with the thread, so a timer destroyed from its own tick stays sound.
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace platform
