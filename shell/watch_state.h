#pragma once
// What the watch page shows, as copies: the user-interface thread writes it from the
// engine's records under the engine lock; the page server's threads only read it. No
// reader ever reaches a record of the engine, so a reset that deletes the records cannot
// leave the page holding one.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/waterfall_layout.h"

namespace watch {

// The texts of a request's details view, copied when it opens (or when the page was saved).
struct RequestTexts {
  std::string title;  // host " - " object path
  std::string responseHeaders;
  std::string requestHeaders;
  std::string details;
  std::optional<std::string> content;  // only text bodies
};

// "View Warnings" and "Font Size" of the dialog key.
struct Settings {
  bool smallFont = false;
  bool viewWarnings = false;
};

struct Snapshot {
  // From 1: a reader that has seen nothing (0) gets the first snapshot at once.
  uint64_t version = 1;
  bool measuring = false;
  // The result commands (save, export, stop, reset) are enabled once rows are shown.
  bool resultCommands = false;
  // "Checklist", "Optimization Report" and "Load Details" after a hand-run test.
  bool resultTabs = false;
  std::string url;
  int32_t resultCode = 0;
  std::vector<WaterfallRow> rows;
  PageMarks marks;
  std::array<int32_t, kCheckCount> pageScores{-1, -1, -1, -1, -1, -1, -1, -1, -1};
  std::string loadDetails;  // the text report
  std::string optimizationReport;
  std::map<int32_t, RequestTexts> requestTexts;  // by row number, once the page is saved
  Settings settings;
  // The last message box: its text and a number that changes with each one shown.
  std::string message;
  uint64_t messageNumber = 0;
};

class WatchState {
 public:
  Snapshot Get() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
  }
  // Changes the snapshot and wakes every waiting reader.
  template <typename Change>
  void Update(Change&& change) {
    {
      std::lock_guard lock(mutex_);
      change(snapshot_);
      ++snapshot_.version;
    }
    changed_.notify_all();
  }
  // The snapshot once its version is past `seen`, or as it is when `bound` ends.
  Snapshot WaitNewer(uint64_t seen, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, bound, [&] { return snapshot_.version > seen; });
    return snapshot_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Snapshot snapshot_;
};

// The optimisation part of a page's results as text: each check's page score, then the
// requests it graded below 100.
std::string FormatOptimizationReport(const std::vector<WaterfallRow>& rows,
                                     const std::array<int32_t, kCheckCount>& pageScores);

}  // namespace watch
