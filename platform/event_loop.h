#pragma once
// The user-interface thread: posted and sent messages and window-style timers by id,
// all run on the thread that calls Run(). A fault inside a handler is logged and the
// loop goes on.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/message_loop.h"

namespace platform {

class EventLoop : public IMessageLoop {
 public:
  // Queues a task; callable from any thread. Tasks posted after the loop ended are dropped.
  void Post(Task task) override;
  // Runs a task on the loop thread and waits for it; runs it at once on the loop thread.
  // Returns without running it when the loop ends first.
  void Send(Task task) override;
  // Starts a repeating timer, or restarts it with the new interval when the id runs.
  // Timers fire only while no posted task waits, as window timers do.
  void StartTimer(uint32_t id, uint32_t intervalMs, Task handler) override;
  void StopTimer(uint32_t id) override;
  bool TimerRunning(uint32_t id) const;

  // Runs until Quit(); returns at once when Quit() came first.
  void Run();
  void Quit();
  bool OnLoopThread() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Timer {
    std::chrono::milliseconds interval;
    Clock::time_point due;
    Task handler;
  };

  // Runs a task; a fault inside is logged and swallowed.
  static void RunGuarded(const Task& task);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::map<uint32_t, Timer> timers_;
  bool quit_ = false;
  std::thread::id loopThread_;
};

}  // namespace platform
