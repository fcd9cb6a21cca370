/*
 * Collects diagnostic lines in one process-wide state guarded by a mutex. Log formats printf-style
 * text and passes it to LogText, which strips URL credentials and then either hands the line to a
 * test sink or appends it to a log file in the runtime folder, plus standard error when
 * LOADPROBE_DEBUG is non-empty. The file is opened on the first line that has no sink and is never
 * retried.
 */
#include "platform/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "base/url_credentials.h"
#include "platform/files.h"

namespace platform {
namespace {

struct LogState {
  std::mutex mutex;
  std::function<void(std::string_view)> sink;
  int fd = -1;
  bool fileTried = false;
};

LogState& State() {
  // A function-local static is built on first use with thread-safe initialization, so every caller
  // shares this one state.
  static LogState state;
  return state;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = write(fd, text.data(), text.size());
    if (written < 0) {
      // An interrupted write is retried; any other error drops the rest of the line. A short write
      // loops on the unwritten remainder.
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
}

// Opened once; a folder that is not ours leaves the log on standard error only.
int LogFile(LogState& state) {
  if (!state.fileTried) {
    state.fileTried = true;
    std::string folder = RuntimeDirectory();
    if (!folder.empty()) {
      std::string path = folder + "/loadprobe.log";
      // O_NOFOLLOW refuses a symbolic link at the log path. If the open fails, fd stays -1 and
      // lines go only to standard error.
      state.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
  }
  return state.fd;
}

}  // namespace

std::string RuntimeDirectory() {
  std::string folder;
  if (const char* own = getenv("LOADPROBE_RUNTIME_DIR"); own && *own) {
    folder = own;
  } else if (const char* xdg = getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
    folder = std::string(xdg) + "/loadprobe";
  } else {
    folder = "/tmp/loadprobe-" + std::to_string(getuid());
  }
  if (EnsurePrivateDirectory(folder)) return folder;
  // Someone else owns the usual folder: fall back to a fresh one of our own.
  static const std::string fallback = [] {
    std::string pattern = "/tmp/loadprobe-" + std::to_string(getuid()) + "-XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : std::string();
  }();
  return fallback;
}

void LogText(std::string_view text) {
  // Whatever a line quotes, a password written into a URL stays out of the log.
  const std::string line = base::TextWithoutUrlCredentials(text);
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  if (state.sink) {
    state.sink(line);
    return;
  }
  if (int fd = LogFile(state); fd >= 0) WriteAll(fd, line);
  if (const char* debug = getenv("LOADPROBE_DEBUG"); debug && *debug) WriteAll(STDERR_FILENO, line);
}

void Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  // Measuring with a null buffer consumes a va_list, hence the copy. A length of zero or an error
  // logs nothing.
  int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length > 0) {
    std::vector<char> line(static_cast<size_t>(length) + 1);
    vsnprintf(line.data(), line.size(), format, args);
    LogText(std::string_view(line.data(), static_cast<size_t>(length)));
  }
  va_end(args);
}

void SetLogSinkForTesting(std::function<void(std::string_view)> sink) {
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  state.sink = std::move(sink);
}

}  // namespace platform
