#pragma once
// Naming and writing the files of the result set. Result files are created with the
// process umask and never writable by others.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/progress_sample.h"
#include "engine/status_record.h"

namespace report {

// "" or "_N" for the Nth (N >= 2) page of an XML script.
std::string StepSuffix(bool xmlActive, uint32_t stepsStarted);
// The text report: numbered by step for scripts past their first step.
std::string TextReportFileName(const std::string& baseName, bool scripted, bool xmlActive, uint32_t stepsStarted);

// Creates the folder a file goes into, with its missing parents, when the folder part of
// the path (up to and including the last '/') is longer than 3 characters.
void EnsureParentFolder(const std::string& path);

// Who may read a new result file: anyone the umask allows, or its owner alone (a file
// that holds secrets such as the browser's cookies).
enum class FileReaders { kUmask, kOwnerOnly };

// Creates `path` anew (replacing any content) holding `contents`; false when it cannot.
bool WriteNewFile(const std::string& path, std::string_view contents, FileReaders readers = FileReaders::kUmask);

// The status file: one "offset<TAB>text" line per status text recorded after the start.
std::string FormatStatusText(const std::vector<StatusRecord>& statusTexts, int64_t startTime, int64_t ticksPerMs);
// The progress file: a header and one line per sample, or nothing without samples.
std::string FormatProgressText(const std::vector<ProgressSample>& samples, int64_t startTime, int64_t ticksPerMs);

// How long an append waits for a record file that another process holds locked.
struct RecordWait {
  std::chrono::milliseconds retryInterval{10};
  std::chrono::milliseconds limit{std::chrono::minutes(2)};
  // How long a file that cannot be opened at all is tried again; 0: not at all.
  std::chrono::milliseconds openLimit{0};
};

// An append-only record file, taken with an exclusive lock so that a reader holding it
// (a controller importing the lines) delays the append instead of seeing half of it.
// When the lock cannot be had within the wait's limit, the lines go to the file's
// pending companion (path + ".pending") and the failure is logged.
class RecordFile {
 public:
  RecordFile(std::string path, const RecordWait& wait);
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  // True when nothing has been written to the file yet: a header line belongs first.
  bool IsEmpty() const;
  // Appends the text whole; false (and logged) when it could not be written.
  bool Append(std::string_view text);
  // The file the lines actually go to.
  const std::string& path() const { return path_; }

  static std::string PendingPath(const std::string& path) { return path + ".pending"; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace report
