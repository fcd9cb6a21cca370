// Holds a thread at a point of the test's choosing until the test lets it go.
#pragma once

#include <condition_variable>
#include <mutex>

namespace test_support {

class ThreadGate {
 public:
  // On the held thread: says it has arrived, then waits until the gate opens.
  void Wait() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // On the test's thread: until the held thread has arrived.
  void WaitEntered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

}  // namespace test_support
