#include "platform/event_loop.h"

#include <exception>
#include <future>
#include <memory>

#include "platform/log.h"

namespace platform {

void EventLoop::RunGuarded(const Task& task) {
  try {
    task();
  } catch (const std::exception& fault) {
    Log("[VeltraneExe] ***** fault in a message handler: %s\n", fault.what());
  } catch (...) {
    Log("[VeltraneExe] ***** fault in a message handler\n");
  }
}

void EventLoop::Post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (quit_) return;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void EventLoop::Send(Task task) {
  if (OnLoopThread()) {
    RunGuarded(task);
    return;
  }
  // A task dropped unrun (the loop ended) breaks the promise, which releases the sender.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  Post([task = std::move(task), done = std::move(done)] {
    RunGuarded(task);
    done->set_value();
  });
  try {
    finished.get();
  } catch (const std::future_error&) {
  }
}

void EventLoop::StartTimer(uint32_t id, uint32_t intervalMs, Task handler) {
  // A zero interval would spin the loop; window timers have a floor too.
  auto interval = std::chrono::milliseconds(intervalMs == 0 ? 1 : intervalMs);
  {
    std::lock_guard lock(mutex_);
    timers_[id] = Timer{interval, Clock::now() + interval, std::move(handler)};
  }
  wake_.notify_one();
}

void EventLoop::StopTimer(uint32_t id) {
  std::lock_guard lock(mutex_);
  timers_.erase(id);
}

bool EventLoop::TimerRunning(uint32_t id) const {
  std::lock_guard lock(mutex_);
  return timers_.count(id) != 0;
}

void EventLoop::Run() {
  std::unique_lock lock(mutex_);
  loopThread_ = std::this_thread::get_id();
  while (!quit_) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      RunGuarded(task);
      task = nullptr;
      lock.lock();
      continue;
    }
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (next == timers_.end() || it->second.due < next->second.due) next = it;
    }
    if (next == timers_.end()) {
      wake_.wait(lock);
      continue;
    }
    Clock::time_point now = Clock::now();
    if (next->second.due > now) {
      wake_.wait_until(lock, next->second.due);
      continue;
    }
    // The next period counts from now: a late timer fires once, not once per missed period.
    next->second.due = now + next->second.interval;
    Task handler = next->second.handler;
    lock.unlock();
    RunGuarded(handler);
    handler = nullptr;
    lock.lock();
  }
  // Tasks left unrun are dropped here, outside the lock, releasing their senders.
  std::deque<Task> dropped;
  dropped.swap(queue_);
  loopThread_ = std::thread::id();
  lock.unlock();
}

void EventLoop::Quit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
}

bool EventLoop::OnLoopThread() const {
  std::lock_guard lock(mutex_);
  return loopThread_ == std::this_thread::get_id();
}

}  // namespace platform
