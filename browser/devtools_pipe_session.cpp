/*
 * Speaks the DevTools protocol over two pipe descriptors with two threads that share one
 * mutex-guarded state. Callers queue serialized commands in outgoing_ and record a reply with a
 * deadline in pending_, and the writer thread drains the queue onto the pipe. The reader thread
 * polls the pipe and an eventfd, splits the bytes at NULs and hands each message to HandleMessage,
 * which matches replies by id or fans events out to handlers. Each reader pass also expires late
 * commands; once the pipe is lost, pending replies fail with "disconnected".
 */
#include "browser/devtools_pipe_session.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "platform/log.h"

namespace browser {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// How long the reader sleeps at most when no command waits.
constexpr std::chrono::milliseconds kIdlePoll{1000};

}  // namespace

DevToolsPipeSession::DevToolsPipeSession(int toBrowser, int fromBrowser, std::chrono::milliseconds commandTimeout)
    : toBrowser_(toBrowser), fromBrowser_(fromBrowser), commandTimeout_(commandTimeout) {
  // The eventfd lets other threads cut the reader's poll short; without it, Wake does nothing and
  // the reader sees changes only at its poll timeout.
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

DevToolsPipeSession::~DevToolsPipeSession() {
  // Both threads are joined before the descriptors close, so neither loop touches a closed
  // descriptor.
  Stop();
  close(toBrowser_);
  close(fromBrowser_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

void DevToolsPipeSession::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  writeReady_.notify_all();
  // The writer waits on the condition variable and the reader waits in poll, so each needs its own
  // wake-up to see stopping_.
  Wake();
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
  // Runs after both joins, so the replies still pending get "disconnected" on this thread, with no
  // reader left to race it.
  FailAll("disconnected");
}

void DevToolsPipeSession::Start() {
  if (reader_.joinable()) return;
  writer_ = std::thread([this] { WriteLoop(); });
  std::promise<std::thread::id> started;
  auto readerId = started.get_future();
  // The reader publishes its own id before it can run any handler, so Call can refuse to wait on
  // the thread that would deliver its reply.
  reader_ = std::thread([this, &started] {
    started.set_value(std::this_thread::get_id());
    ReadLoop();
  });
  std::lock_guard lock(mutex_);
  readerThread_ = readerId.get();
}

void DevToolsPipeSession::Wake() {
  uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof(one));
}

void DevToolsPipeSession::SendCommand(const std::string& method, Json params, Reply reply,
                                      const std::string& sessionId) {
  SendCommand(method, std::move(params), std::move(reply), sessionId, commandTimeout_);
}

void DevToolsPipeSession::SendCommand(const std::string& method, Json params, Reply reply, const std::string& sessionId,
                                      std::chrono::milliseconds timeout) {
  Json message = {{"method", method}, {"params", params.is_null() ? Json::object() : std::move(params)}};
  if (!sessionId.empty()) message["sessionId"] = sessionId;
  {
    std::lock_guard lock(mutex_);
    int64_t id = nextId_++;
    message["id"] = id;
    // A missing reply is replaced by one that does nothing, so every pending entry can be called
    // without a check.
    pending_[id] =
        Pending{reply ? std::move(reply) : Reply([](const Json&, const std::string&) {}), Clock::now() + timeout};
    // A closed pipe still answers, on the reader thread, with "disconnected".
    if (connected_) outgoing_.push_back(message.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  writeReady_.notify_one();
  // Wakes the reader so that its next poll uses this command's deadline, which may come sooner
  // than the one it is sleeping toward.
  Wake();
}

void DevToolsPipeSession::OnEvent(const std::string& method, EventHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_[method].push_back(std::move(handler));
}

void DevToolsPipeSession::SetDisconnectHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  disconnectHandler_ = std::move(handler);
}

bool DevToolsPipeSession::Connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

bool DevToolsPipeSession::Call(const std::string& method, Json params, Json& result, std::string& error,
                               std::chrono::milliseconds timeout, const std::string& sessionId) {
  {
    std::lock_guard lock(mutex_);
    // Replies are delivered on the reader thread, so waiting for one there would never end.
    if (std::this_thread::get_id() == readerThread_) {
      error = "reader thread";
      return false;
    }
    if (!reader_.joinable()) {
      error = "not started";
      return false;
    }
  }
  auto done = std::make_shared<std::promise<std::pair<Json, std::string>>>();
  auto reply = done->get_future();
  SendCommand(
      method, std::move(params),
      [done](const Json& value, const std::string& failure) {
        done->set_value({value, failure});
      },
      sessionId, timeout);
  // get() returns once the reply is called: with the browser's answer, with "timeout" from
  // ExpireCommands, or with "disconnected" from FailAll.
  auto [value, failure] = reply.get();
  result = std::move(value);
  error = std::move(failure);
  return error.empty();
}

void DevToolsPipeSession::WriteLoop() {
  // A write to a closed pipe must fail with EPIPE, not end the program.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  for (;;) {
    std::string message;
    {
      std::unique_lock lock(mutex_);
      // A lost connection ends the writer just as a stop does; messages still queued are left for
      // Disconnect to clear.
      writeReady_.wait(lock, [this] { return stopping_ || !outgoing_.empty() || !connected_; });
      if (stopping_ || !connected_) return;
      message = std::move(outgoing_.front());
      outgoing_.pop_front();
    }
    message.push_back('\0');
    size_t written = 0;
    while (written < message.size()) {
      ssize_t count = write(toBrowser_, message.data() + written, message.size() - written);
      if (count < 0 && errno == EINTR) continue;
      // A write of zero bytes or any other error marks the session disconnected; the wake makes
      // the reader see this and fail the pending replies.
      if (count <= 0) {
        platform::Log("[Veltrane] - DevTools pipe write failed (%d)\n", errno);
        {
          std::lock_guard lock(mutex_);
          connected_ = false;
        }
        Wake();
        return;
      }
      written += static_cast<size_t>(count);
    }
  }
}

void DevToolsPipeSession::ReadLoop() {
  std::string buffer;
  bool discarding = false;  // inside a message over the size limit
  std::vector<char> chunk(kReadChunk);
  bool reading = true;
  for (;;) {
    Clock::time_point nextDeadline = Clock::now() + kIdlePoll;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (!connected_) reading = false;
      for (const auto& [id, command] : pending_) nextDeadline = std::min(nextDeadline, command.deadline);
    }
    if (!reading) {
      // Runs on every pass once reading has ended. The first call takes the disconnect handler;
      // later calls find none but still fail commands sent since then, which SendCommand no longer
      // queues for writing.
      Disconnect();
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextDeadline - Clock::now()).count();
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {reading ? fromBrowser_ : -1, POLLIN, 0}};
    // One millisecond is added because the cast truncates: a deadline 250.6 ms away gives 250, and
    // waking at 251 lets ExpireCommands find it due. A past deadline gives a zero wait, and poll
    // ignores the -1 descriptor once reading has ended.
    int ready = poll(fds, 2, static_cast<int>(std::max<int64_t>(wait + 1, 0)));
    if (ready < 0 && errno != EINTR) {
      platform::Log("[Veltrane] - DevTools pipe poll failed (%d)\n", errno);
      reading = false;
    }
    // Drains the eventfd counter so the next poll blocks again.
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      uint64_t count;
      (void)!read(wakeFd_, &count, sizeof(count));
    }
    if (ready > 0 && reading && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t count = read(fromBrowser_, chunk.data(), chunk.size());
      // End of file or a hard error ends reading; after EINTR or EAGAIN the read is tried again on
      // the next pass.
      if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN)) {
        reading = false;
      } else if (count > 0) {
        size_t begin = 0;
        // Each NUL closes a message: the bytes since the last boundary are added to buffer and
        // handled, unless that message already overflowed.
        for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
          if (chunk[i] != '\0') continue;
          if (!discarding) {
            buffer.append(chunk.data() + begin, i - begin);
            HandleMessage(buffer);
          }
          buffer.clear();
          discarding = false;
          begin = i + 1;
        }
        // Bytes after the last NUL begin the next message and wait in buffer.
        if (!discarding) buffer.append(chunk.data() + begin, static_cast<size_t>(count) - begin);
        // Past kMaxMessageBytes the partial message is dropped, and the rest of it, up to its NUL,
        // is skipped.
        if (buffer.size() > kMaxMessageBytes) {
          platform::Log("[Veltrane] - DevTools message over %zu bytes dropped\n", kMaxMessageBytes);
          buffer.clear();
          discarding = true;
        }
      }
      if (!reading) {
        std::lock_guard lock(mutex_);
        connected_ = false;
      }
    }
    ExpireCommands(Clock::now());
  }
}

void DevToolsPipeSession::HandleMessage(const std::string& text) {
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    platform::Log("[Veltrane] - Malformed DevTools message (%zu bytes) skipped\n", text.size());
    return;
  }
  try {
    auto id = message.find("id");
    if (id != message.end()) {
      if (!id->is_number_integer()) return;
      Reply reply;
      {
        std::lock_guard lock(mutex_);
        auto found = pending_.find(id->get<int64_t>());
        if (found == pending_.end()) return;  // expired already, or never ours
        reply = std::move(found->second.reply);
        pending_.erase(found);
      }
      auto error = message.find("error");
      if (error != message.end()) {
        std::string why = "protocol error";
        if (error->is_object() && error->contains("message") && (*error)["message"].is_string()) {
          why = (*error)["message"].get<std::string>();
        }
        // The reply is called outside the lock, so it may send further commands.
        reply(Json(), why);
      } else {
        auto result = message.find("result");
        reply(result != message.end() ? *result : Json::object(), "");
      }
      return;
    }
    auto method = message.find("method");
    if (method == message.end() || !method->is_string()) return;
    std::vector<EventHandler> handlers;
    {
      std::lock_guard lock(mutex_);
      auto found = handlers_.find(method->get<std::string>());
      if (found == handlers_.end()) return;
      // The handlers are copied, so they run without the lock and may register more handlers or
      // send commands.
      handlers = found->second;
    }
    static const Json kNoParams = Json::object();
    auto params = message.find("params");
    const Json& eventParams = params != message.end() && params->is_object() ? *params : kNoParams;
    std::string sessionId;
    auto session = message.find("sessionId");
    if (session != message.end() && session->is_string()) sessionId = session->get<std::string>();
    for (const auto& handler : handlers) handler(eventParams, sessionId);
  } catch (const std::exception& fault) {
    // A handler that trips over an unexpected shape must not end the reader.
    platform::Log("[Veltrane] - DevTools message handling failed: %s\n", fault.what());
  }
}

void DevToolsPipeSession::ExpireCommands(Clock::time_point now) {
  // Expired replies are collected under the lock and called after it is released, since a reply
  // may take the lock again through SendCommand.
  std::vector<Reply> expired;
  {
    std::lock_guard lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.deadline <= now) {
        expired.push_back(std::move(it->second.reply));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& reply : expired) {
    try {
      reply(Json(), "timeout");
    } catch (const std::exception& fault) {
      platform::Log("[Veltrane] - DevTools reply handling failed: %s\n", fault.what());
    }
  }
}

void DevToolsPipeSession::Disconnect() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    connected_ = false;
    // The handler is moved out so it runs only on the first disconnect.
    handler = std::move(disconnectHandler_);
    disconnectHandler_ = nullptr;
    outgoing_.clear();
  }
  writeReady_.notify_all();
  FailAll("disconnected");
  if (handler) handler();
}

void DevToolsPipeSession::FailAll(const std::string& error) {
  std::unordered_map<int64_t, Pending> failed;
  {
    std::lock_guard lock(mutex_);
    // The swap takes every pending entry at once, so a command sent while these replies run lands
    // in the fresh map.
    failed.swap(pending_);
  }
  for (auto& [id, command] : failed) {
    try {
      command.reply(Json(), error);
    } catch (const std::exception& fault) {
      platform::Log("[Veltrane] - DevTools reply handling failed: %s\n", fault.what());
    }
  }
}

}  // namespace browser
