/*
 * File-system helpers for creating folders, reading whole files and replacing files so a crash
 * leaves either the old or the new version, all built on POSIX calls that report failure through
 * errno. ReplaceFileAtomically writes a temporary sibling with WriteAll, syncs it, renames it over
 * the target and then syncs the folder that FolderOf names. EnsurePrivateDirectory builds on
 * MakeDirectories and then checks the result with lstat.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform {

// Reads errno as it stands, so it must be called before any other call that may change errno.
std::string ErrnoText() { return strerror(errno); }

bool MakeDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  // Others never get write access to a parent made here, even under a umask of 000.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string parent = path.substr(0, slash);
    if (mkdir(parent.c_str(), 0777 & ~S_IWOTH) != 0 && errno != EEXIST) return false;
  }
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool EnsurePrivateDirectory(const std::string& path) {
  if (!MakeDirectories(path, 0700)) return false;
  struct stat info {};
  // lstat, not stat: a symbolic link at path fails the folder test even when it points to a
  // folder.
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  return info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::string> ReadWholeFile(const std::string& path, bool* missing) {
  if (missing) *missing = false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (missing) *missing = errno == ENOENT;
    return std::nullopt;
  }
  std::string contents;
  char buffer[65536];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    contents.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return contents;
}

namespace {

bool WriteAll(int fd, std::string_view contents) {
  while (!contents.empty()) {
    ssize_t written = write(fd, contents.data(), contents.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    contents.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool ReplaceFileAtomically(const std::string& path, std::string_view contents, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  // The pid and a process-wide counter keep concurrent writers apart, and O_EXCL with O_NOFOLLOW
  // refuses a name that already exists, link or not.
  std::string temp = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  struct stat existing {};
  bool ok = true;
  if (stat(path.c_str(), &existing) == 0) ok = fchmod(fd, existing.st_mode & 07777) == 0;
  ok = ok && WriteAll(fd, contents) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok && rename(temp.c_str(), path.c_str()) == 0) {
    // The rename itself must survive a crash too.
    if (int folder = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
      fsync(folder);
      close(folder);
    }
    return true;
  }
  // errno is kept across unlink, so callers using ErrnoText see the cause of the failure.
  int failure = errno;
  unlink(temp.c_str());
  errno = failure;
  return false;
}

std::string ProgramDirectory() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return ".";
  std::string program(path, static_cast<size_t>(length));
  return program.substr(0, program.find_last_of('/'));
}

}  // namespace platform
