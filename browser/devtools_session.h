#pragma once
// The DevTools protocol as the browser-side pieces use it: commands with asynchronous
// replies, and events by method name. The Chromium host implements it over the
// browser's debugging pipe; tests replay recorded messages through a fake.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace browser {

using Json = nlohmann::json;

class IDevToolsSession {
 public:
  // `error` is empty on success; otherwise `result` is null and `error` says why
  // (the protocol's message, "timeout", or "disconnected").
  using Reply = std::function<void(const Json& result, const std::string& error)>;
  using EventHandler = std::function<void(const Json& params, const std::string& sessionId)>;

  virtual ~IDevToolsSession() = default;
  // Sends a command to the browser (empty sessionId) or to an attached target; never
  // blocks. The reply arrives on the session's reader thread.
  virtual void SendCommand(const std::string& method, Json params, Reply reply, const std::string& sessionId = "") = 0;
  // Every event of that method, from any target, on the session's reader thread.
  virtual void OnEvent(const std::string& method, EventHandler handler) = 0;
};

}  // namespace browser
