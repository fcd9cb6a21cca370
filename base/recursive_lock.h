#pragma once
// A re-entrant lock that Clang's thread-safety analysis can follow (std::recursive_mutex
// carries no annotations), and the guards that hold it for a scope.
//
// The analysis knows nothing of re-entry: within one function, taking a lock the function
// already holds is reported. A function that may be entered with the lock held either
// takes it itself (the lock allows that at run time) or states REQUIRES.
#include <mutex>

#include "base/thread_annotations.h"

namespace base {

class CAPABILITY("mutex") RecursiveLock {
 public:
  RecursiveLock() = default;
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds the lock from construction to the end of the scope.
class SCOPED_CAPABILITY RecursiveGuard {
 public:
  explicit RecursiveGuard(RecursiveLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~RecursiveGuard() RELEASE() { lock_.unlock(); }
  RecursiveGuard(const RecursiveGuard&) = delete;
  RecursiveGuard& operator=(const RecursiveGuard&) = delete;

 private:
  RecursiveLock& lock_;
};

// Holds the lock for the scope, and may leave it for a while (to call out) and take it
// again; released at the end of the scope when held.
class SCOPED_CAPABILITY RecursiveUniqueGuard {
 public:
  explicit RecursiveUniqueGuard(RecursiveLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~RecursiveUniqueGuard() RELEASE() {
    if (held_) lock_.unlock();
  }
  RecursiveUniqueGuard(const RecursiveUniqueGuard&) = delete;
  RecursiveUniqueGuard& operator=(const RecursiveUniqueGuard&) = delete;

  void Unlock() RELEASE() {
    lock_.unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    lock_.lock();
    held_ = true;
  }

 private:
  RecursiveLock& lock_;
  bool held_ = true;
};

}  // namespace base
