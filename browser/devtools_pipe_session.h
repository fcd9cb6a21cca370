#pragma once
// The DevTools protocol over the browser's debugging pipe: NUL-separated JSON messages,
// commands matched to their replies by id, events dispatched by method. One reader
// thread reads, delivers replies and events and expires commands; one writer thread
// writes, so no caller ever waits on the browser.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "browser/devtools_session.h"

namespace browser {

class DevToolsPipeSession : public IDevToolsSession {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kDefaultCommandTimeout{30000};
  // Larger messages are dropped whole (screenshots and bodies stay well below it).
  static constexpr size_t kMaxMessageBytes = 256u << 20;

  // Takes ownership of both descriptors: `toBrowser` is the browser's fd 3 peer,
  // `fromBrowser` its fd 4 peer. Nothing is read or written before Start().
  DevToolsPipeSession(int toBrowser, int fromBrowser,
                      std::chrono::milliseconds commandTimeout = kDefaultCommandTimeout);
  // Stops both threads; pending replies get "disconnected".
  ~DevToolsPipeSession() override;
  DevToolsPipeSession(const DevToolsPipeSession&) = delete;
  DevToolsPipeSession& operator=(const DevToolsPipeSession&) = delete;

  // Register event handlers and the disconnect handler before Start() to see every event.
  void Start();
  // Stops both threads, so that no handler runs once it returns; pending replies get
  // "disconnected". Not on the reader thread (a handler cannot wait for its own end).
  void Stop();

  void SendCommand(const std::string& method, Json params, Reply reply, const std::string& sessionId = "") override;
  // The same with its own time-out.
  void SendCommand(const std::string& method, Json params, Reply reply, const std::string& sessionId,
                   std::chrono::milliseconds timeout);
  void OnEvent(const std::string& method, EventHandler handler) override;

  // Sends and waits for the reply, for code off the user-interface thread. Returns false
  // with `error` set on a protocol error, "timeout" or "disconnected"; called on the
  // reader thread (inside a handler) it cannot wait and fails with "reader thread".
  bool Call(const std::string& method, Json params, Json& result, std::string& error, std::chrono::milliseconds timeout,
            const std::string& sessionId = "");

  // Called once, on the reader thread, when the browser's end of the pipe closes.
  void SetDisconnectHandler(std::function<void()> handler);
  bool Connected() const;

 private:
  struct Pending {
    Reply reply;
    Clock::time_point deadline;
  };

  void ReadLoop();
  void WriteLoop();
  void Wake();
  // Parses and dispatches one message; malformed ones are logged and skipped.
  void HandleMessage(const std::string& text);
  void ExpireCommands(Clock::time_point now);
  void Disconnect();
  void FailAll(const std::string& error);

  const int toBrowser_;
  const int fromBrowser_;
  int wakeFd_ = -1;
  const std::chrono::milliseconds commandTimeout_;

  mutable std::mutex mutex_;
  std::condition_variable writeReady_;
  std::deque<std::string> outgoing_;
  std::unordered_map<int64_t, Pending> pending_;
  std::map<std::string, std::vector<EventHandler>> handlers_;
  std::function<void()> disconnectHandler_;
  int64_t nextId_ = 1;
  bool connected_ = true;
  bool stopping_ = false;
  std::thread::id readerThread_;
  std::thread reader_;
  std::thread writer_;
};

}  // namespace browser
