/*
 * Drives a DevToolsPipeSession against a fake browser on the other end of a Unix socket pair,
 * where every message is JSON ended by one NUL byte. The fake reads the session's commands from
 * its buffer and writes raw bytes back, so tests can split, glue or corrupt messages. AwaitedReply
 * turns a reply callback into a future bounded at 5 s. The tests check that replies reach their
 * command by id, that errors, timeouts and disconnection fail commands with set texts, and that
 * event dispatch survives bad input and throwing handlers. They also check that Call refuses to
 * block on the reader thread.
 */
#include "browser/devtools_pipe_session.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace {

using browser::DevToolsPipeSession;
using browser::Json;
using namespace std::chrono_literals;

// The browser's end of the pipe: reads our commands, writes raw bytes back.
class FakeBrowser {
 public:
  // fd_ is the fake browser's end; ours_ is the session's end, kept so each session gets its own
  // dups of it.
  FakeBrowser() {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    fd_ = pair[0];
    ours_ = pair[1];
  }
  ~FakeBrowser() { CloseEnd(); }

  std::unique_ptr<DevToolsPipeSession> MakeSession(std::chrono::milliseconds timeout = 5000ms) {
    // A stream socket carries both directions, so the read and write descriptors are two dups of
    // the same end.
    return std::make_unique<DevToolsPipeSession>(dup(ours_), dup(ours_), timeout);
  }
  // Closes the kept copy, leaving only the session's dups on that end.
  void CloseOurCopy() {
    close(ours_);
    ours_ = -1;
  }

  // The next command the session wrote; null when none came in time.
  Json NextCommand(std::chrono::milliseconds wait = 3000ms) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      size_t end = buffer_.find('\0');
      if (end != std::string::npos) {
        Json command = Json::parse(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        return command;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Json();
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return Json();
      char chunk[4096];
      ssize_t count = read(fd_, chunk, sizeof(chunk));
      if (count <= 0) return Json();
      buffer_.append(chunk, static_cast<size_t>(count));
    }
  }
  // ASSERT may only appear in a function returning void; a short write fails the test.
  void Write(const std::string& bytes) {
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Appends the NUL that ends every message on the pipe.
  void Send(const Json& message) { Write(message.dump() + std::string(1, '\0')); }
  // Echoes the command's id so the session can match the reply to its callback.
  void Reply(const Json& command, Json result) { Send({{"id", command["id"]}, {"result", std::move(result)}}); }
  // Closing fd_ gives the session's reader end of stream, which is how the disconnection test cuts
  // the pipe.
  void CloseEnd() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (ours_ >= 0) close(ours_);
    ours_ = -1;
  }

 private:
  int fd_ = -1;
  int ours_ = -1;
  std::string buffer_;
};

struct Outcome {
  Json result;
  std::string error;
};

// A reply callback whose outcome a test can wait for.
struct AwaitedReply {
  // Held by shared_ptr so the callback keeps the promise alive even after this struct is gone. A
  // second reply would throw std::future_error from set_value.
  std::shared_ptr<std::promise<Outcome>> promise = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> future = promise->get_future();
  browser::IDevToolsSession::Reply Callback() {
    return [p = promise](const Json& result, const std::string& error) { p->set_value({result, error}); };
  }
  // future.get works once, so Get may be called only once per reply; after 5 s it returns "no
  // reply" instead of blocking.
  Outcome Get() {
    if (future.wait_for(5s) != std::future_status::ready) return {Json(), "no reply"};
    return future.get();
  }
};

// The second command carries a session id and params, the first has no sessionId key, and their
// ids differ. Replies sent in reverse order must still reach the right callbacks.
TEST(DevToolsPipeSession, RepliesOutOfOrderReachTheirCommands) {
  FakeBrowser fake;
  auto session = fake.MakeSession();
  session->Start();
  AwaitedReply first, second;
  session->SendCommand("Browser.getVersion", {}, first.Callback());
  session->SendCommand("Target.getTargets", {{"x", 1}}, second.Callback(), "S1");
  Json commandA = fake.NextCommand();
  Json commandB = fake.NextCommand();
  ASSERT_EQ(commandA["method"], "Browser.getVersion");
  ASSERT_EQ(commandB["method"], "Target.getTargets");
  EXPECT_EQ(commandB["sessionId"], "S1");
  EXPECT_EQ(commandB["params"]["x"], 1);
  EXPECT_FALSE(commandA.contains("sessionId"));
  EXPECT_NE(commandA["id"], commandB["id"]);

  fake.Reply(commandB, {{"which", "b"}});
  fake.Reply(commandA, {{"which", "a"}});
  EXPECT_EQ(first.Get().result["which"], "a");
  EXPECT_EQ(second.Get().result["which"], "b");
}

// The error object's message becomes the error text and the result stays null.
TEST(DevToolsPipeSession, ProtocolErrorCarriesItsMessage) {
  FakeBrowser fake;
  auto session = fake.MakeSession();
  session->Start();
  AwaitedReply reply;
  session->SendCommand("Page.navigate", {{"url", "x"}}, reply.Callback());
  Json command = fake.NextCommand();
  fake.Send({{"id", command["id"]}, {"error", {{"code", -32000}, {"message", "Cannot navigate to invalid URL"}}}});
  Outcome outcome = reply.Get();
  EXPECT_EQ(outcome.error, "Cannot navigate to invalid URL");
  EXPECT_TRUE(outcome.result.is_null());
}

// A per-command timeout of 150 ms overrides the session's 5000 ms; the command fails with
// "timeout" no earlier than 150 ms after sending.
TEST(DevToolsPipeSession, UnansweredCommandTimesOutAndLateReplyIsIgnored) {
  FakeBrowser fake;
  auto session = fake.MakeSession(5000ms);
  session->Start();
  AwaitedReply slow, normal;
  auto sent = std::chrono::steady_clock::now();
  session->SendCommand("Runtime.evaluate", {}, slow.Callback(), "", 150ms);
  session->SendCommand("Browser.getVersion", {}, normal.Callback());
  Json slowCommand = fake.NextCommand();
  Json normalCommand = fake.NextCommand();
  Outcome outcome = slow.Get();
  EXPECT_EQ(outcome.error, "timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 150ms);
  // The late reply finds no command; the other command is still answered once.
  fake.Reply(slowCommand, {{"late", true}});
  fake.Reply(normalCommand, {{"ok", true}});
  EXPECT_EQ(normal.Get().result["ok"], true);
}

// Once the peer closes, the pending command fails with "disconnected". A command sent afterwards
// fails the same way, and the disconnect handler runs exactly once.
TEST(DevToolsPipeSession, DisconnectionFailsPendingAndLaterCommands) {
  FakeBrowser fake;
  auto session = fake.MakeSession();
  std::atomic<int> disconnects{0};
  session->SetDisconnectHandler([&] { ++disconnects; });
  session->Start();
  AwaitedReply pending;
  session->SendCommand("Browser.getVersion", {}, pending.Callback());
  ASSERT_FALSE(fake.NextCommand().is_null());
  fake.CloseEnd();
  EXPECT_EQ(pending.Get().error, "disconnected");

  AwaitedReply later;
  session->SendCommand("Browser.close", {}, later.Callback());
  EXPECT_EQ(later.Get().error, "disconnected");
  EXPECT_FALSE(session->Connected());
  EXPECT_EQ(disconnects.load(), 1);
}

// Handlers are keyed by method; only the Page.loadEventFired handler should run, receiving params
// and the message's sessionId.
TEST(DevToolsPipeSession, EventsReachHandlersOfTheirMethodWithSessionId) {
  FakeBrowser fake;
  auto session = fake.MakeSession();
  std::promise<std::pair<Json, std::string>> seen;
  std::atomic<int> otherCalls{0};
  session->OnEvent("Page.loadEventFired", [&](const Json& params, const std::string& sessionId) {
    seen.set_value({params, sessionId});
  });
  session->OnEvent("Page.frameNavigated", [&](const Json&, const std::string&) { ++otherCalls; });
  session->Start();
  // Split across writes and glued to a following message.
  std::string message =
      Json{{"method", "Page.loadEventFired"}, {"params", {{"timestamp", 12.5}}}, {"sessionId", "P1"}}.dump();
  // The first 10 bytes alone, then the rest glued to its NUL and a second message whose own NUL
  // comes in a third write: framing must not depend on how writes split.
  fake.Write(message.substr(0, 10));
  fake.Write(message.substr(10) + std::string(1, '\0') + "{\"method\":\"Unhandled.event\"}");
  fake.Write(std::string(1, '\0'));
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  auto [params, sessionId] = future.get();
  EXPECT_EQ(params["timestamp"], 12.5);
  EXPECT_EQ(sessionId, "P1");
  EXPECT_EQ(otherCalls.load(), 0);
}

TEST(DevToolsPipeSession, MalformedMessagesAreSkipped) {
  // In order: broken JSON, an array, a number, an empty message, a string id, an unknown id, a
  // non-integer id, a non-string method, array params, an error that is a string not an object,
  // and invalid UTF-8.
  const std::vector<std::string> malformed = {
      "{",
      "[]",
      "42",
      "",
      "{\"id\":\"7\",\"result\":{}}",
      "{\"id\":99999,\"result\":{}}",
      "{\"id\":1.5}",
      "{\"method\":5}",
      "{\"method\":\"Page.loadEventFired\",\"params\":[1,2]}",
      "{\"id\":1,\"error\":\"text instead of object\"}",
      "\xff\xfe\x80",
  };
  FakeBrowser fake;
  auto session = fake.MakeSession();
  std::atomic<int> events{0};
  session->OnEvent("Page.loadEventFired", [&](const Json& params, const std::string&) {
    if (params.contains("ok")) ++events;
  });
  session->Start();
  AwaitedReply first, reply;
  session->SendCommand("A.first", {}, first.Callback());
  ASSERT_FALSE(fake.NextCommand().is_null());
  // Each malformed message gets its own NUL, so all of them reach the session as separate
  // messages.
  for (const auto& text : malformed) fake.Write(text + std::string(1, '\0'));
  // The error reply of a wrong shape still answers command 1.
  EXPECT_EQ(first.Get().error, "protocol error");

  // After the bad input, a valid event and reply still arrive; events == 1 shows the array-params
  // event gave no "ok".
  session->SendCommand("Browser.getVersion", {}, reply.Callback());
  Json command = fake.NextCommand();
  fake.Send({{"method", "Page.loadEventFired"}, {"params", {{"ok", true}}}});
  fake.Reply(command, {{"product", "Chromium/1.0"}});
  EXPECT_EQ(reply.Get().result["product"], "Chromium/1.0");
  EXPECT_EQ(events.load(), 1);
}

// The handler's at() throws because targetInfo is a number; the reply to a later command must
// still arrive.
TEST(DevToolsPipeSession, HandlerThatThrowsDoesNotStopTheReader) {
  FakeBrowser fake;
  auto session = fake.MakeSession();
  session->OnEvent("Target.targetCreated", [](const Json& params, const std::string&) {
    (void)params.at("targetInfo").at("targetId").get<std::string>();
  });
  session->Start();
  fake.Send({{"method", "Target.targetCreated"}, {"params", {{"targetInfo", 3}}}});
  AwaitedReply reply;
  session->SendCommand("Browser.getVersion", {}, reply.Callback());
  fake.Reply(fake.NextCommand(), {{"ok", 1}});
  EXPECT_EQ(reply.Get().result["ok"], 1);
}

// Call blocks a caller on another thread until the reply comes. From inside an event handler,
// which runs on the reader thread, it fails at once with "reader thread" instead of waiting.
TEST(DevToolsPipeSession, CallWaitsOffTheReaderAndRefusesOnIt) {
  FakeBrowser fake;
  auto session = fake.MakeSession();
  std::promise<std::string> insideHandler;
  session->OnEvent("Inspector.detached", [&](const Json&, const std::string&) {
    Json result;
    std::string error;
    session->Call("Browser.getVersion", {}, result, error, 1000ms);
    insideHandler.set_value(error);
  });
  session->Start();

  // Runs Call on its own thread so this thread can act as the browser and answer the command it
  // blocks on.
  auto caller = std::async(std::launch::async, [&] {
    Json result;
    std::string error;
    bool ok = session->Call("Browser.getVersion", {}, result, error, 3000ms);
    return std::make_pair(ok, result);
  });
  fake.Reply(fake.NextCommand(), {{"product", "Chromium/2"}});
  auto [ok, result] = caller.get();
  EXPECT_TRUE(ok);
  EXPECT_EQ(result["product"], "Chromium/2");

  fake.Send({{"method", "Inspector.detached"}, {"params", {}}});
  auto refused = insideHandler.get_future();
  ASSERT_EQ(refused.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(refused.get(), "reader thread");
}

}  // namespace
