#pragma once
// A thread of its own that runs tasks one after another, in the order they were posted.
// Posting never waits for a task; the poster may instead offer a task that is dropped when
// the thread has work in hand, so that slow work is skipped rather than piled up.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

class WorkQueue {
 public:
  using Task = std::function<void()>;

  WorkQueue() = default;
  // Finishes the task in hand; tasks still waiting are dropped.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  void Post(Task task);
  // Posts the task only when no task runs or waits; false when it was dropped.
  bool PostIfIdle(Task task);
  // Returns once every task posted before the call has run. Never call it from a task.
  void WaitIdle();

 private:
  void Run();
  void StartLocked();

  std::mutex mutex_;
  // Guarded by mutex_.
  std::condition_variable changed_;
  std::deque<Task> waiting_;
  bool running_ = false;
  bool stopping_ = false;
  // Started with the first task; joined by the destructor.
  std::thread thread_;
};

}  // namespace platform
