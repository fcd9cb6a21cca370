// The preload library in the real browser: name overrides, the test's own name servers and
// the Host rewrite act on the browser's real traffic, the records agree with what the test
// site saw, and a browser whose engine is gone keeps working.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "e2e_harness.h"
#include "test_site.h"

namespace {

namespace fs = std::filesystem;
using loadprobe::test_site::TestSite;

// A name server on a loopback address of its own (port 53 needs root): answers A
// questions for `known` with 127.0.0.1 and every other name with no address.
class NameResponder {
 public:
  NameResponder(std::string known) : known_(std::move(known)) {
    address_ = "127.83." + std::to_string(getpid() % 250) + ".1";
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(53);
    inet_pton(AF_INET, address_.c_str(), &bound.sin_addr);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) == 0;
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~NameResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }
  int questions() const { return questions_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd wait{fd_, POLLIN, 0};
      if (poll(&wait, 1, 50) <= 0) continue;
      uint8_t query[512];
      sockaddr_in from{};
      socklen_t fromLength = sizeof(from);
      const ssize_t got = recvfrom(fd_, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (got < 17) continue;
      ++questions_;
      // The question's name, label by label.
      std::string name;
      size_t at = 12;
      while (at < static_cast<size_t>(got) && query[at] != 0) {
        const size_t label = query[at];
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(query + at + 1), std::min(label, static_cast<size_t>(got) - at - 1));
        at += label + 1;
      }
      const size_t questionEnd = at + 5;  // the root label, type and class
      if (questionEnd > static_cast<size_t>(got)) continue;
      std::vector<uint8_t> reply(query, query + questionEnd);
      reply[2] = 0x81;  // response, recursion desired
      reply[3] = 0x80;  // recursion available, no error
      reply[6] = 0;
      reply[7] = name == known_ ? 1 : 0;  // answers
      reply[8] = reply[9] = reply[10] = reply[11] = 0;
      if (name == known_) {
        const uint8_t answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
        reply.insert(reply.end(), answer, answer + sizeof(answer));
      }
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  }

  std::string known_;
  std::string address_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::thread thread_;
};

class HookTest : public e2e_test::LoadprobeTest {
 protected:
  HookTest() : LoadprobeTest("loadprobe-hook-e2e") {}

  // Runs a text script of `lines` the way a controller hands it over; the program's exit code.
  int RunScript(const std::vector<std::string>& lines) {
    const fs::path script = root / "test.txt";
    std::ofstream out(script);
    for (const std::string& line : lines) out << line << "\r\n";
    out.close();
    return Run("script://" + script.string());
  }
  // One test as the controller hands it over: a page's URL or "script://" and a file.
  int Run(const std::string& test) {
    WriteHandOff(test, 0, 30);
    return WaitExit(Start(), std::chrono::seconds(150));
  }
  void ExpectRecordsAgreeWith(const TestSite& site);
  // The page record's and the request records' connections and name lookups.
  static void ExpectCounts(const e2e_test::Record& page, const std::vector<e2e_test::Record>& requests,
                           size_t connections, size_t lookups) {
    EXPECT_EQ(page.at("Connections"), std::to_string(connections));
    EXPECT_EQ(page.at("DNS Lookups"), std::to_string(lookups));
    size_t connected = 0;
    size_t resolved = 0;
    for (const auto& request : requests) {
      connected += !request.at("Connect Time").empty();
      resolved += !request.at("DNS Time").empty();
    }
    EXPECT_EQ(connected, connections) << "requests that carry a connect";
    EXPECT_EQ(resolved, lookups) << "requests that carry a lookup";
  }
};

TEST_F(HookTest, AddressOverridesAndAliasesResolveMadeUpNames) {
  TestSite site;
  const std::string port = std::to_string(site.http_port());
  ASSERT_EQ(RunScript({"setDNS\tmadeup.loadprobe.invalid\t127.0.0.1", "setDnsName\talias.loadprobe.invalid\tlocalhost",
                       "navigate\thttp://madeup.loadprobe.invalid:" + port + "/",
                       "navigate\thttp://alias.loadprobe.invalid:" + port + "/"}),
            0);
  std::set<std::string> hosts;
  for (const auto& request : site.Requests()) hosts.insert(request.host);
  EXPECT_TRUE(hosts.count("madeup.loadprobe.invalid:" + port)) << "loaded from 127.0.0.1";
  EXPECT_TRUE(hosts.count("alias.loadprobe.invalid:" + port)) << "resolved as localhost";
  const auto pages = Pages();
  ASSERT_EQ(pages.size(), 2u);
  for (const auto& page : pages) EXPECT_EQ(page.at("Error Code"), "0");
}

TEST_F(HookTest, TheTestsNameServersAnswerAndAnUnansweredNameFails) {
  NameResponder responder("served.loadprobe.invalid");
  if (!responder.ok()) GTEST_SKIP() << "a name server needs port 53 (root)";
  TestSite site;
  const std::string port = std::to_string(site.http_port());
  ASSERT_EQ(
      RunScript({"setDNSServers\t" + responder.address(), "navigate\thttp://served.loadprobe.invalid:" + port + "/",
                 "navigate\thttp://unknown.loadprobe.invalid:" + port + "/"}),
      0);
  EXPECT_GE(responder.questions(), 2);
  const auto pages = Pages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].at("Error Code"), "0");
  EXPECT_EQ(pages[1].at("Error Code"), "12007") << "name not resolved";
}

TEST_F(HookTest, HostOverrideRewritesThePlainHttpHeadOnTheWire) {
  TestSite site;
  const std::string host = "127.0.0.1:" + std::to_string(site.http_port());
  ASSERT_EQ(RunScript({"overrideHost\t" + host + "\treplaced.loadprobe.invalid", "navigate\thttp://" + host + "/"}), 0);
  const auto requests = site.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].host, "replaced.loadprobe.invalid");
  EXPECT_TRUE(requests[0].has_x_host);
  EXPECT_EQ(requests[0].x_host, host);
}

TEST_F(HookTest, RecordsAgreeWithWhatTheSiteSawOnABusyMachine) {
  // Another program keeps a core busy, so the browser's and the hook's reports of one
  // exchange reach the engine in any order.
  const e2e_test::BusyCore busy;
  ASSERT_TRUE(busy.running());
  // The page as a script's step, and as the controller's URL, whose measurement starts
  // with the browser's own navigation.
  for (const bool scripted : {true, false}) {
    SCOPED_TRACE(scripted ? "script" : "URL");
    fs::remove_all(root / "results");
    TestSite site;
    const std::string url = site.HttpUrl("/page?images=3&scripts=2");
    ASSERT_EQ(scripted ? RunScript({"navigate\t" + url}) : Run(url), 0);
    ExpectRecordsAgreeWith(site);
  }
}

void HookTest::ExpectRecordsAgreeWith(const TestSite& site) {
  const auto pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  const auto connections = site.Connections();
  std::set<std::string> sitePorts;
  for (const auto& connection : connections) sitePorts.insert(std::to_string(connection.client_port));
  std::set<std::string> socketIds;
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), site.Requests().size());
  for (const auto& request : requests) {
    EXPECT_NE(request.at("Socket ID"), "0") << request.at("URL");
    EXPECT_TRUE(sitePorts.count(request.at("Client Port")))
        << request.at("URL") << " port " << request.at("Client Port");
    socketIds.insert(request.at("Socket ID"));
  }
  // The browser may open a connection that no request ends up using (on a busy machine
  // another one is free first): only the connections that carried a request count.
  std::set<long> usedConnections;
  for (const auto& seen : site.Requests()) usedConnections.insert(seen.connection);
  EXPECT_EQ(socketIds.size(), usedConnections.size()) << "one socket id per connection that carried a request";
  // Each connection counts once, on the first request it carried, and nothing was looked
  // up for the page's address.
  ExpectCounts(pages[0], requests, usedConnections.size(), 0);
  // The site logs each request with the client port it came in on.
  for (const auto& request : requests) {
    for (const auto& seen : site.Requests()) {
      if (seen.target == request.at("URL")) {
        EXPECT_EQ(std::to_string(seen.client_port), request.at("Client Port")) << seen.target;
      }
    }
  }
}

TEST_F(HookTest, ConnectionsAndLookupsAreTheOnesThatHappenedPreConnectsIncluded) {
  struct Case {
    const char* what;
    bool pageByName;  // else the page by address and the pre-connect by name
  };
  for (const Case& c :
       {Case{"page by name, pre-connect to an address", true}, Case{"page by address, pre-connect to a name", false}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root / "results");
    TestSite site;
    const std::string port = std::to_string(site.http_port());
    const std::string named = "http://named.loadprobe.invalid:" + port;
    const std::string literal = "http://127.0.0.1:" + port;
    const std::string page =
        (c.pageByName ? named : literal) + "/preconnect?ms=700&origin=" + (c.pageByName ? literal : named);
    ASSERT_EQ(RunScript({"setDNS\tnamed.loadprobe.invalid\t127.0.0.1", "navigate\t" + page}), 0);
    ASSERT_EQ(e2e_test::SiteRequestsFor(site, "preconnected.png"), 1u);
    std::set<long> usedConnections;
    for (const auto& seen : site.Requests()) usedConnections.insert(seen.connection);
    const auto pages = Pages();
    ASSERT_EQ(pages.size(), 1u);
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), site.Requests().size());
    ExpectCounts(pages[0], requests, usedConnections.size(), 1);
  }
}

TEST_F(HookTest, ABrowserWhoseEngineIsGoneStillLoadsPages) {
  TestSite site;
  const std::string preload = std::string("LD_PRELOAD=") + HOOK_LIBRARY;
  const std::string variable = "LOADPROBE_HOOK_SOCKET=@loadprobe-hook-engine-gone";
  const std::string profile = "--user-data-dir=" + (root / "headless").string();
  const std::string url = site.HttpUrl("/page?images=1");
  std::vector<std::string> arguments = {"/usr/lib/chromium/chromium",
                                        "--headless",
                                        "--disable-gpu",
                                        "--no-sandbox",
                                        "--disable-features=AsyncDns,DnsOverHttps",
                                        profile,
                                        "--dump-dom",
                                        url};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = {preload, variable, "HOME=" + root.string()};
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string dom;
  char buffer[4096];
  ssize_t got;
  while ((got = read(out[0], buffer, sizeof(buffer))) > 0) dom.append(buffer, static_cast<size_t>(got));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_NE(dom.find("<img"), std::string::npos) << "the page came through";
  EXPECT_FALSE(site.Requests().empty());
}

}  // namespace
