#pragma once
// The page's file chooser, answered for the one element a command clicks. The host
// intercepts every chooser: nobody sits at the browser, so one that no command expects
// stays unanswered, as a dialog nobody answers would.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "browser/devtools_session.h"

namespace browser {

class FileChooser : public std::enable_shared_from_this<FileChooser> {
 public:
  explicit FileChooser(IDevToolsSession& session) : session_(session) {}

  // The next chooser that opens is answered with the file at `path`, until WaitAnswered
  // returns.
  void Expect(std::string path);
  // Page.fileChooserOpened, on the protocol's reader thread.
  void OnOpened(const Json& params, const std::string& sessionId);
  // True once the chooser took the file; false at the deadline or at a stop request. The
  // expectation ends either way.
  bool WaitAnswered(std::chrono::steady_clock::time_point deadline);

 private:
  IDevToolsSession& session_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  std::optional<std::string> expected_;
  bool sent_ = false;
  bool answered_ = false;
  // Tells an answer that comes after its expectation ended from one of the current.
  uint64_t generation_ = 0;
};

}  // namespace browser
