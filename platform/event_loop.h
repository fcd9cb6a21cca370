#pragma once
// The user-interface thread: posted and sent messages and window-style timers by id,
// all run on the thread that calls Run(). A fault inside a handler is logged and the
// loop goes on.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace platform {

class EventLoop {
 public:
  using Task = std::function<void()>;

  // Queues a task; callable from any thread.
  void Post(Task task);
  // Runs a task on the loop thread and waits for it; runs it at once on the loop thread.
  void Send(Task task);
  // Starts a repeating timer, or restarts it with the new interval when the id runs.
  void StartTimer(uint32_t id, uint32_t intervalMs, Task handler);
  void StopTimer(uint32_t id);
  bool TimerRunning(uint32_t id) const;

  // Runs until Quit(); returns at once when Quit() came first.
  void Run();
  void Quit();
  bool OnLoopThread() const;
};

}  // namespace platform
