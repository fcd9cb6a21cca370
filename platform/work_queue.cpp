/*
 * Runs posted tasks on one lazily started thread under a single mutex: Post and PostIfIdle append
 * and notify, Run takes tasks from the front, and WaitIdle sleeps on the same condition variable
 * until nothing runs or waits.
 */
#include "platform/work_queue.h"

#include "platform/log.h"

namespace platform {

WorkQueue::~WorkQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Clearing here means Run, woken by the notify, returns without starting any waiting task, so
    // join waits only for the task in hand.
    waiting_.clear();
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WorkQueue::StartLocked() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

void WorkQueue::Post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    waiting_.push_back(std::move(task));
    StartLocked();
  }
  changed_.notify_all();
}

bool WorkQueue::PostIfIdle(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || running_ || !waiting_.empty()) return false;
    waiting_.push_back(std::move(task));
    StartLocked();
  }
  changed_.notify_all();
  return true;
}

void WorkQueue::WaitIdle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stopping_ || (!running_ && waiting_.empty()); });
}

void WorkQueue::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    Task task = std::move(waiting_.front());
    waiting_.pop_front();
    // Set before unlocking so that PostIfIdle and WaitIdle see the queue as busy while the task
    // runs.
    running_ = true;
    lock.unlock();
    // Exceptions are logged and swallowed so that one failing task does not end the thread.
    try {
      task();
    } catch (const std::exception& error) {
      Log("[Veltrane] - A background task failed: %s\n", error.what());
    } catch (...) {
      Log("[Veltrane] - A background task failed\n");
    }
    lock.lock();
    running_ = false;
    changed_.notify_all();
  }
}

}  // namespace platform
