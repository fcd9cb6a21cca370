/*
 * Answers one expected file chooser with a path. Expect arms the chooser and starts a new
 * generation; OnOpened sends DOM.setFileInputFiles once; the command's reply marks it answered;
 * and WaitAnswered blocks until then and disarms it. The generation keeps a late reply from
 * marking a newer expectation answered.
 */
#include "browser/file_chooser.h"

#include <algorithm>

#include "browser/protocol_fields.h"
#include "platform/log.h"
#include "platform/stop_request.h"

namespace browser {

void FileChooser::Expect(std::string path) {
  std::lock_guard lock(mutex_);
  expected_ = std::move(path);
  sent_ = false;
  answered_ = false;
  ++generation_;
}

void FileChooser::OnOpened(const Json& params, const std::string& sessionId) {
  const Json* node = Member(params, "backendNodeId");
  std::string path;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!expected_ || sent_) {
      platform::Log("[Veltrane] - A file chooser opened that no command expects; it stays unanswered\n");
      return;
    }
    // An event without an integer backendNodeId is ignored and leaves the expectation open for the
    // next chooser.
    if (node == nullptr || !node->is_number_integer()) return;
    sent_ = true;
    path = *expected_;
    generation = generation_;
  }
  session_.SendCommand(
      "DOM.setFileInputFiles", {{"files", Json::array({path})}, {"backendNodeId", *node}},
      [weak = weak_from_this(), generation](const Json&, const std::string& error) {
        if (!error.empty()) platform::Log("[Veltrane] - The file chooser did not take the file: %s\n", error.c_str());
        auto self = weak.lock();
        if (!self) return;
        {
          std::lock_guard lock(self->mutex_);
          if (generation != self->generation_) return;
          self->answered_ = error.empty();
          // A refused file clears sent_, so a later chooser can try again before the deadline.
          self->sent_ = self->answered_;
        }
        self->changed_.notify_all();
      },
      sessionId);
}

bool FileChooser::WaitAnswered(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Short steps: a stop request ends the wait too.
  while (!answered_ && !platform::StopRequested() && std::chrono::steady_clock::now() < deadline) {
    changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
  }
  const bool answered = answered_;
  expected_.reset();
  ++generation_;
  return answered;
}

}  // namespace browser
