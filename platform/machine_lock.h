#pragma once
// Machine-wide mutexes: flock on a lock file per name in a machine-wide lock folder.
// A holder that dies releases the lock, as an abandoned mutex would.
#include <memory>
#include <string>

namespace platform {

class MachineLock {
 public:
  // Waits up to timeoutMs (negative: without limit) for the lock named `name`; nullptr
  // when it could not be had. Any text is a valid name; it never leaves the lock folder.
  static std::unique_ptr<MachineLock> Acquire(const std::string& name, int timeoutMs);
  ~MachineLock();
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  explicit MachineLock(int fd) : fd_(fd) {}
  int fd_;
};

// $LOADPROBE_LOCK_DIR, else a folder under /tmp shared by every user of the machine.
std::string MachineLockDirectory();

}  // namespace platform
