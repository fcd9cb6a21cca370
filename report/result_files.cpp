#include "report/result_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/ticks.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/stop_request.h"

namespace report {
namespace {

// Less the umask; others never get write access, whatever the umask allows.
constexpr mode_t kResultFileMode = 0664;
constexpr mode_t kResultFolderMode = 0775;

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

int OpenForAppend(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, kResultFileMode);
}

}  // namespace

std::string StepSuffix(bool xmlActive, uint32_t stepsStarted) {
  const auto steps = static_cast<int32_t>(stepsStarted);
  return xmlActive && steps >= 2 ? "_" + std::to_string(steps) : std::string();
}

std::string TextReportFileName(const std::string& baseName, bool scripted, bool xmlActive, uint32_t stepsStarted) {
  if ((scripted || xmlActive) && static_cast<int32_t>(stepsStarted) >= 2) {
    return baseName + "_report_" + std::to_string(stepsStarted) + ".txt";
  }
  return baseName + StepSuffix(xmlActive, stepsStarted) + "_report.txt";
}

void EnsureParentFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 <= 3) return;
  // A folder that cannot be made shows as a file that cannot be opened.
  platform::MakeDirectories(path.substr(0, slash), kResultFolderMode);
}

bool WriteNewFile(const std::string& path, std::string_view contents, FileReaders readers) {
  const mode_t mode = readers == FileReaders::kOwnerOnly ? S_IRUSR | S_IWUSR : kResultFileMode;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // A file that existed keeps its mode through O_CREAT: a secret is narrowed explicitly.
  if (readers == FileReaders::kOwnerOnly && fchmod(fd, mode) != 0) {
    close(fd);
    return false;
  }
  const bool written = WriteAll(fd, contents);
  close(fd);
  return written;
}

std::string FormatStatusText(const std::vector<StatusRecord>& statusTexts, int64_t startTime, int64_t ticksPerMs) {
  std::string text;
  for (const StatusRecord& status : statusTexts) {
    if (status.time <= startTime) continue;
    text += std::to_string(base::ClampedMs(startTime, status.time, ticksPerMs));
    text += '\t';
    text += status.text;
    text += "\r\n";
  }
  return text;
}

std::string FormatProgressText(const std::vector<ProgressSample>& samples, int64_t startTime, int64_t ticksPerMs) {
  if (samples.empty()) return {};
  std::string text = "Offset Time (ms),Bandwidth In (kbps),CPU Utilization (%),Memory Use (KB)\r\n";
  for (const ProgressSample& sample : samples) {
    // A sample filled in for a missed grid point has no instant of its own: its grid
    // offset is the only time it has.
    int32_t offsetMs = sample.offsetMs;
    if (sample.time != 0) {
      offsetMs = base::ClampedMs(startTime, sample.time, ticksPerMs);
    }
    char line[128];
    snprintf(line, sizeof line, "%d,%d,%0.2f,%d\r\n", offsetMs, sample.bandwidthBps, sample.cpuPercent,
             sample.memoryKb);
    text += line;
  }
  return text;
}

RecordFile::RecordFile(std::string path, const RecordWait& wait) : path_(std::move(path)) {
  fd_ = OpenForAppend(path_);
  int openError = errno;
  const auto openDeadline = std::chrono::steady_clock::now() + wait.openLimit;
  while (fd_ < 0 && std::chrono::steady_clock::now() < openDeadline && !platform::StopRequested()) {
    std::this_thread::sleep_for(wait.retryInterval);
    fd_ = OpenForAppend(path_);
    openError = errno;
  }
  if (fd_ < 0) {
    platform::Log("[Veltrane] *** Record file '%s' cannot be opened: %s\n", path_.c_str(), strerror(openError));
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait.limit;
  // Only another holder of the lock is waited for, and not past a request to stop.
  for (;;) {
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      platform::Log("[Veltrane] *** Record file '%s' cannot be locked: %s\n", path_.c_str(), strerror(errno));
      close(fd_);
      fd_ = -1;
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline || platform::StopRequested()) break;
    std::this_thread::sleep_for(wait.retryInterval);
  }
  close(fd_);
  fd_ = -1;
  const std::string busyPath = path_;
  path_ = PendingPath(busyPath);
  fd_ = OpenForAppend(path_);
  // The pending file is ours alone; a lock keeps two loadprobe runs' lines apart.
  if (fd_ >= 0) flock(fd_, LOCK_EX);
  platform::Log("[Veltrane] *** Record file '%s' stayed locked, lines appended to '%s'\n", busyPath.c_str(),
                path_.c_str());
}

RecordFile::~RecordFile() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

bool RecordFile::IsEmpty() const {
  struct stat info {};
  return fd_ >= 0 && fstat(fd_, &info) == 0 && info.st_size == 0;
}

bool RecordFile::Append(std::string_view text) {
  if (fd_ >= 0 && WriteAll(fd_, text)) return true;
  const int error = errno;
  platform::Log("[Veltrane] *** Could not append %zu bytes to '%s': %s\n", text.size(), path_.c_str(), strerror(error));
  return false;
}

}  // namespace report
