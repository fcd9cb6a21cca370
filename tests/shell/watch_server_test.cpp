// The watch page's server on its own, with a dialog that only counts what it is asked:
// the token, the Host check, POST for every change, the loopback address only.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/watch_server.h"

namespace {

class CountingCommands : public watch::IWatchCommands {
 public:
  // The server reads this member, which the tests update directly to make a new version appear.
  const watch::WatchState& State() const override { return state; }
  // Besides counting, Navigate keeps the URL so a test can check that the posted body's url
  // reached the command unchanged.
  watch::CommandResult Navigate(const std::string& url) override {
    ++changes;
    std::lock_guard lock(lastUrlLock);
    lastUrl = url;
    return {};
  }
  // The server calls the commands on its own threads.
  std::string LastUrl() {
    std::lock_guard lock(lastUrlLock);
    return lastUrl;
  }
  watch::CommandResult RunScriptFile(const std::string&) override { return Change(); }
  watch::CommandResult StopMeasurement() override { return Change(); }
  watch::CommandResult ResetMeasurement() override { return Change(); }
  watch::CommandResult SetSmallFont(bool) override { return Change(); }
  watch::CommandResult SetViewWarnings(bool) override { return Change(); }
  watch::CommandResult ExportPicture(watch::View, const std::string&) override { return Change(); }
  watch::CommandResult SaveLoadDetails(const std::string&) override { return Change(); }
  // Any row gets the same fixed texts; only the count of calls is checked.
  std::optional<watch::RequestTexts> RequestDetails(int32_t) override {
    ++reads;
    return watch::RequestTexts{"host - /", "HTTP/1.1 200 OK", "GET / HTTP/1.1", "", std::nullopt};
  }
  std::vector<uint8_t> LatestScreen() override { return {}; }
  bool PrivateDisplay() const override { return true; }

  watch::WatchState state;
  // These are atomic because the server's threads add to them while the test thread reads them.
  std::atomic<int> changes{0};
  std::atomic<int> reads{0};

 private:
  std::mutex lastUrlLock;
  std::string lastUrl;

  watch::CommandResult Change() {
    ++changes;
    return {};
  }
};

// Starts a server on a fresh port for each test. A failed start ends the test in SetUp with the
// server's error text.
class WatchServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
  }

  // Adds the token as a query parameter, using & when the path already has a query. For example,
  // "/api/state?since=0" becomes "/api/state?since=0&token=" followed by the token.
  std::string WithToken(const std::string& path) const {
    return path + (path.find('?') == std::string::npos ? "?" : "&") + "token=" + server.Token();
  }

  // Declared before server, so it is built first and destroyed after the server that holds a
  // reference to it.
  CountingCommands commands;
  watch::WatchServer server{commands};
  // The read timeout is the longer one because a state request may be held open until the state
  // changes.
  httplib::Client Client() {
    httplib::Client made("127.0.0.1", server.Port());
    made.set_connection_timeout(5);
    made.set_read_timeout(20);
    return made;
  }
};

TEST_F(WatchServerTest, EveryRequestNeedsTheTokenAndTheLoopbackHost) {
  httplib::Client web = Client();
  struct Case {
    const char* name;
    std::string method, path;
    httplib::Headers headers;
    int status;
  };
  // Same length as the real token, so it is refused for its content and not only its length. The
  // case after it covers a shorter token.
  const std::string wrongToken(server.Token().size(), '0');
  // Host cases: another name, or the loopback address with another port, is refused even with the
  // right token, while localhost with the server's port is accepted. A GET on /api/navigate finds
  // no route at all, so it gets 404 and not 403.
  const std::vector<Case> cases = {
      {"the page without a token", "GET", "/", {}, 403},
      {"the page with a wrong token", "GET", "/?token=" + wrongToken, {}, 403},
      {"the page with a token one digit short", "GET", "/?token=" + server.Token().substr(1), {}, 403},
      {"the state without a token", "GET", "/api/state?since=0", {}, 403},
      {"a request's details without a token", "GET", "/api/request?row=1", {}, 403},
      {"a change without a token", "POST", "/api/navigate", {}, 403},
      {"a change with the token for another host", "POST", WithToken("/api/navigate"), {{"Host", "evil.test"}}, 403},
      {"the page for another host", "GET", WithToken("/"), {{"Host", "evil.test"}}, 403},
      {"the page for the loopback address on another port", "GET", WithToken("/"), {{"Host", "127.0.0.1:1"}}, 403},
      {"a change asked for by GET", "GET", WithToken("/api/navigate?url=http://127.0.0.1/"), {}, 404},
      {"the page", "GET", WithToken("/"), {}, 200},
      {"the page by the name localhost",
       "GET",
       WithToken("/"),
       {{"Host", "localhost:" + std::to_string(server.Port())}},
       200},
      {"the token in a header", "GET", "/api/request?row=1", {{"X-Loadprobe-Token", server.Token()}}, 200},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Every non-GET case posts a valid navigate body, so a refused change that slipped through
    // would raise changes.
    httplib::Result result = test.method == "GET" ? web.Get(test.path.c_str(), test.headers)
                                                  : web.Post(test.path.c_str(), test.headers,
                                                             R"({"url":"http://127.0.0.1/"})", "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, test.status);
  }
  // None of the refused requests changed anything or read a request's texts.
  EXPECT_EQ(commands.changes, 0);
  // Only the last case, the token sent in the header, reaches RequestDetails.
  EXPECT_EQ(commands.reads, 1);
}

TEST_F(WatchServerTest, ThePageComesFromTheBinaryAndChangesArePosts) {
  httplib::Client web = Client();
  httplib::Result page = web.Get(WithToken("/").c_str());
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<title>Talvor Veltrane</title>"), std::string::npos);
  // The page is served with a content security policy that starts from allowing nothing.
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);

  httplib::Result navigate =
      web.Post(WithToken("/api/navigate").c_str(), R"({"url":"http://127.0.0.1:9/x"})", "application/json");
  ASSERT_TRUE(navigate);
  EXPECT_EQ(navigate->status, 200);
  EXPECT_EQ(commands.LastUrl(), "http://127.0.0.1:9/x");
  // Malformed JSON gets 400 before Navigate is called, so changes stays at the one from the valid
  // post.
  httplib::Result malformed = web.Post(WithToken("/api/navigate").c_str(), "[1,2", "application/json");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 400);
  EXPECT_EQ(commands.changes, 1);
}

TEST_F(WatchServerTest, TheStateIsPushedWhenItChanges) {
  httplib::Client web = Client();
  httplib::Result first = web.Get(WithToken("/api/state?since=0").c_str());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  // A request since version 0 is answered at once with the initial state, whose row list is empty.
  EXPECT_NE(first->body.find("\"rows\":[]"), std::string::npos);
  // A request for what follows version 0 waits for the change.
  std::thread change([&] {
    // The 200 ms delay lets the request below arrive and wait before Update raises the version.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    commands.state.Update([](watch::Snapshot& snapshot) { snapshot.url = "http://127.0.0.1/changed"; });
  });
  // Read before the change, so the request asks for anything newer than the current version.
  const uint64_t seen = commands.state.Get().version;
  httplib::Result next = web.Get(WithToken("/api/state?since=" + std::to_string(seen)).c_str());
  // Joined only after the response, which the update itself has to release.
  change.join();
  ASSERT_TRUE(next);
  EXPECT_NE(next->body.find("http://127.0.0.1/changed"), std::string::npos);
}

TEST_F(WatchServerTest, ItListensOnTheLoopbackAddressOnly) {
  // 127.0.0.2 is this machine too, but not the address the server is bound to.
  httplib::Client other("127.0.0.2", server.Port());
  other.set_connection_timeout(2);
  EXPECT_FALSE(other.Get(WithToken("/").c_str()));
  // Tokens are 32 characters, and two calls give different ones.
  EXPECT_EQ(watch::RandomToken().size(), 32u);
  EXPECT_NE(watch::RandomToken(), watch::RandomToken());
}

}  // namespace
