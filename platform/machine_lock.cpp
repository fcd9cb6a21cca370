#include "platform/machine_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/files.h"
#include "platform/log.h"

namespace platform {
namespace {

constexpr mode_t kSharedFolderMode = 01777;
// Every user must be able to open a lock file that another user created.
constexpr mode_t kLockFileMode = 0644;
constexpr size_t kMaxFileNameLength = 240;
constexpr auto kRetryInterval = std::chrono::milliseconds(10);

// Names come from scripts: every byte other than letters, digits, '-' and '_' is written
// as %XX, so no name can leave the folder ("..", "/") and different names never share a file.
std::string LockFileName(const std::string& name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string fileName;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      fileName.push_back(static_cast<char>(c));
    } else {
      fileName.push_back('%');
      fileName.push_back(kHex[c >> 4]);
      fileName.push_back(kHex[c & 15]);
    }
  }
  return fileName + ".lock";
}

// The shared folder is made like /tmp. One that others can write to without the sticky
// bit would let them remove our lock files, so it is refused.
bool PrepareFolder(const std::string& folder) {
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) {
    if (!MakeDirectories(folder, kSharedFolderMode)) return false;
    if (lstat(folder.c_str(), &info) != 0) return false;
    if (info.st_uid == geteuid()) chmod(folder.c_str(), kSharedFolderMode);
    if (lstat(folder.c_str(), &info) != 0) return false;
  }
  if (!S_ISDIR(info.st_mode)) return false;
  bool othersMayWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return !othersMayWrite || (info.st_mode & S_ISVTX) != 0;
}

int OpenLockFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kLockFileMode);
  if (fd < 0) return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -1;
  }
  if (info.st_uid == geteuid()) fchmod(fd, kLockFileMode);
  return fd;
}

}  // namespace

std::string MachineLockDirectory() {
  if (const char* own = getenv("LOADPROBE_LOCK_DIR"); own && *own) return own;
  return "/tmp/loadprobe-locks";
}

std::unique_ptr<MachineLock> MachineLock::Acquire(const std::string& name, int timeoutMs) {
  std::string folder = MachineLockDirectory();
  std::string fileName = LockFileName(name);
  if (name.empty() || fileName.size() > kMaxFileNameLength) {
    Log("[Veltrane] - machine lock name is empty or too long\n");
    return nullptr;
  }
  if (!PrepareFolder(folder)) {
    Log("[Veltrane] - machine lock folder %s is not usable\n", folder.c_str());
    return nullptr;
  }
  int fd = OpenLockFile(folder + "/" + fileName);
  if (fd < 0) {
    Log("[Veltrane] - machine lock %s cannot be opened: %s\n", fileName.c_str(), ErrnoText().c_str());
    return nullptr;
  }
  // Polled rather than blocking so the time-out holds; a negative one waits without limit.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    bool timedOut = timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline;
    if ((error != EWOULDBLOCK && error != EINTR) || timedOut) {
      close(fd);
      return nullptr;
    }
    std::this_thread::sleep_for(kRetryInterval);
  }
  return std::unique_ptr<MachineLock>(new MachineLock(fd));
}

MachineLock::~MachineLock() { close(fd_); }

}  // namespace platform
