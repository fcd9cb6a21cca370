// A controller hands tests to the real program, which measures pages of the test site in
// the real browser on a private display.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "e2e_harness.h"
#include "platform/registry.h"
#include "test_site.h"

namespace {

namespace fs = std::filesystem;
using e2e_test::kHandOffKey;
using e2e_test::LeftRunning;
using e2e_test::Number;
using e2e_test::SiteRequestsFor;
using e2e_test::UnusedPort;
using loadprobe::test_site::TestSite;
using ::testing::HasSubstr;

class ControllerTest : public e2e_test::LoadprobeTest {
 protected:
  ControllerTest() : LoadprobeTest("loadprobe-e2e") {}

  // Writes what a controller writes for one test of `url`.
  void HandOver(const std::string& url, uint32_t cached = 0, uint32_t timeoutSeconds = 60) {
    const platform::RegistryKey configuration = Configuration();
    configuration.WriteString("EventName", "View " + std::to_string(cached) + " " + url);
    if (abm) configuration.WriteDword("ABM", *abm);
    if (saveEverything) configuration.WriteDword("Save Everything", 1);
    WriteHandOff(url, cached, timeoutSeconds);
  }

  int RunTest(const std::string& url, uint32_t cached = 0, uint32_t timeoutSeconds = 60) {
    HandOver(url, cached, timeoutSeconds);
    return WaitExit(Start(), std::chrono::seconds(timeoutSeconds + 60));
  }

  // The browser the program started: its child running the browser's binary.
  static pid_t BrowserOf(pid_t program) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(line.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      fields >> state >> parent;
      std::error_code error;
      std::string exe = fs::read_symlink(entry.path() / "exe", error).string();
      if (parent == program && exe.find("chromium") != std::string::npos) return std::stoi(name);
    }
    return -1;
  }

  static bool AnyUrlHas(const std::vector<std::map<std::string, std::string>>& requests, const std::string& part) {
    for (const auto& request : requests) {
      if (request.at("URL").find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::optional<uint32_t> abm;  // the page-done rule; the program's default when unset
  bool saveEverything = false;  // captures at document complete, fully loaded, ...
};

TEST_F(ControllerTest, HandOffMeasuresThePageAndExits) {
  const int delayMs = 300;
  // The first byte is held to 20 ms on loopback. A browser started on a machine still busy
  // with other work (writing back a build, say) can miss that once; a second test in a
  // fresh browser must not.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    fs::remove_all(root / "results");
    TestSite site;
    std::string url = site.HttpUrl("/delay/" + std::to_string(delayMs) + "/index.html");
    EXPECT_EQ(RunTest(url), 0);
    auto handOff = platform::RegistryKey::Open(platform::RegRoot::CurrentUser, kHandOffKey);
    EXPECT_FALSE(handOff->ReadValue("url")) << "the hand-off value is read and deleted";
    ASSERT_EQ(Result(), 0u);

    auto pages = Pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0]["URL"], url);
    EXPECT_EQ(pages[0]["Error Code"], "0");
    auto requests = Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(std::stoi(pages[0]["Requests"]), static_cast<int>(requests.size()));
    EXPECT_EQ(requests.size(), site.Requests().size());
    EXPECT_FALSE(LeftRunning(root / "profile"));

    const int firstByte = std::stoi(pages[0]["Time to First Byte (ms)"]);
    EXPECT_GE(firstByte, delayMs);
    if (firstByte < delayMs + 20) return;
    if (attempt == 2)
      ADD_FAILURE() << "first byte " << firstByte << " ms for a server delay of " << delayMs << " ms";
    else
      std::cerr << "first byte " << firstByte << " ms on the first attempt; once more\n";
  }
}

TEST_F(ControllerTest, ErrorPagesEndWithTheirCodes) {
  TestSite site;
  EXPECT_EQ(RunTest(site.HttpUrl("/status/404")), 0);
  EXPECT_EQ(Result(), 404u);

  fs::remove_all(root / "results");
  // A port nobody listens on: the connection is refused.
  EXPECT_EQ(RunTest("http://127.0.0.1:" + std::to_string(UnusedPort()) + "/"), 0);
  EXPECT_EQ(Result(), 12029u);
  EXPECT_TRUE(fs::exists(root / "results" / "1__dnserror.txt"));
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["Response Code"], "12029");
}

TEST_F(ControllerTest, APageThatNeverFinishesEndsAtTheTestTimeout) {
  TestSite site;
  EXPECT_EQ(RunTest(site.HttpUrl("/never-done"), 0, 5), 0);
  EXPECT_EQ(Result(), 99997u);
  auto pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]["Error Code"], "99997");
}

TEST_F(ControllerTest, KilledBrowserStillLeavesAResultAndNothingRunning) {
  TestSite site;
  HandOver(site.HttpUrl("/never-done"), 0, 120);
  pid_t program = Start();
  // Wait until the test runs, then kill the browser under it.
  bool killed = false;
  for (int i = 0; i < 200 && !killed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (site.Requests().empty()) continue;
    pid_t browser = BrowserOf(program);
    if (browser > 0) killed = kill(browser, SIGKILL) == 0;
  }
  ASSERT_TRUE(killed);
  EXPECT_EQ(WaitExit(program, std::chrono::seconds(60)), 0);
  EXPECT_TRUE(Result().has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(LeftRunning(root / "profile"));
}

TEST_F(ControllerTest, KilledProgramLeavesNothingRunning) {
  TestSite site;
  HandOver(site.HttpUrl("/never-done"), 0, 120);
  pid_t program = Start();
  for (int i = 0; i < 200 && site.Requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(site.Requests().empty());
  kill(program, SIGKILL);
  int status = 0;
  waitpid(program, &status, 0);
  // The browser, its helpers and the private display (its authority file is in the
  // runtime folder) end with the program.
  bool left = true;
  for (int i = 0; i < 100 && left; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = LeftRunning(root);
  }
  EXPECT_FALSE(left);
}

TEST_F(ControllerTest, Web10EndsAfterDocumentCompleteWhileWeb20WaitsForTheQuietNetwork) {
  TestSite site;
  // An image 1.5 s after the load event: later than the Web 1.0 rule's second, sooner
  // than the Web 2.0 rule's two quiet seconds.
  const std::string url = site.HttpUrl("/page?images=2&after_load=1500");

  abm = 0;
  EXPECT_EQ(RunTest(url), 0);
  ASSERT_EQ(Result(), 0u);
  auto pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]["Measurement Type"], "1");
  const size_t firstRun = site.Requests().size();
  EXPECT_EQ(SiteRequestsFor(site, "after-load"), 0u) << "the page ended before";
  EXPECT_EQ(Number(pages[0], "Requests"), static_cast<int>(firstRun));
  EXPECT_FALSE(AnyUrlHas(Requests(), "after-load"));
  EXPECT_LT(Number(pages[0], "Activity Time(ms)"), Number(pages[0], "Doc Complete Time (ms)") + 1500);

  fs::remove_all(root / "results");
  abm = 1;
  EXPECT_EQ(RunTest(url), 0);
  ASSERT_EQ(Result(), 0u);
  pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]["Measurement Type"], "2");
  EXPECT_EQ(SiteRequestsFor(site, "after-load"), 1u);
  EXPECT_EQ(Number(pages[0], "Requests"), static_cast<int>(site.Requests().size() - firstRun));
  EXPECT_TRUE(AnyUrlHas(Requests(), "after-load"));
  EXPECT_GE(Number(pages[0], "Activity Time(ms)"), Number(pages[0], "Doc Complete Time (ms)") + 1500);
}

TEST_F(ControllerTest, ARepeatViewLoadsCacheableResourcesFromTheCache) {
  TestSite site;
  const std::string url = site.HttpUrl("/page?images=3&scripts=1&cache=3600");
  EXPECT_EQ(RunTest(url, 0), 0);
  ASSERT_EQ(Result(), 0u);
  size_t before = site.Requests().size();
  EXPECT_EQ(Number(Pages().at(0), "Requests"), static_cast<int>(before));
  ASSERT_EQ(SiteRequestsFor(site, "/cache/3600/"), 4u);
  const int firstViewBytes = Number(Pages().at(0), "Bytes In");

  fs::remove_all(root / "results");
  EXPECT_EQ(RunTest(url, 1), 0);
  ASSERT_EQ(Result(), 0u);
  auto pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]["Cached"], "1");
  // The cacheable resources came from the cache: only the rest went to the server again.
  EXPECT_EQ(SiteRequestsFor(site, "/cache/3600/"), 4u);
  EXPECT_EQ(Number(pages[0], "Requests"), static_cast<int>(site.Requests().size() - before));
  EXPECT_LE(Number(pages[0], "Requests"), static_cast<int>(before) - 4);
  EXPECT_LT(Number(pages[0], "Bytes In"), firstViewBytes);

  // A first view starts from an empty cache again.
  fs::remove_all(root / "results");
  before = site.Requests().size();
  EXPECT_EQ(RunTest(url, 0), 0);
  EXPECT_EQ(SiteRequestsFor(site, "/cache/3600/"), 8u);
  EXPECT_EQ(Number(Pages().at(0), "Requests"), static_cast<int>(site.Requests().size() - before));
}

TEST_F(ControllerTest, StartRenderComesFromTheFirstPaintOfTheContent) {
  TestSite site;
  EXPECT_EQ(RunTest(site.HttpUrl("/late-paint/0")), 0);
  ASSERT_EQ(Result(), 0u);
  const int early = Number(Pages().at(0), "Time to Start Render (ms)");
  EXPECT_GT(early, 0);

  fs::remove_all(root / "results");
  const int lateMs = 1500;
  EXPECT_EQ(RunTest(site.HttpUrl("/late-paint/" + std::to_string(lateMs))), 0);
  ASSERT_EQ(Result(), 0u);
  auto pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  const int late = Number(pages[0], "Time to Start Render (ms)");
  // A blank page is not a render: the start waits for the content's paint.
  EXPECT_GE(late, lateMs);
  EXPECT_LT(late, lateMs + 1000);
  EXPECT_LT(early, late - 1000);
}

// The window captures of "Save Everything" run beside the paint watch; the first paint of the
// content must still be seen, in every run.
TEST_F(ControllerTest, StartRenderWithEverythingSavedComesFromTheFirstPaintOfTheContent) {
  saveEverything = true;
  TestSite site;
  const int lateMs = 1000;
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    fs::remove_all(root / "results");
    EXPECT_EQ(RunTest(site.HttpUrl("/late-paint/0")), 0);
    ASSERT_EQ(Result(), 0u);
    const int early = Number(Pages().at(0), "Time to Start Render (ms)");
    EXPECT_GT(early, 0);

    fs::remove_all(root / "results");
    EXPECT_EQ(RunTest(site.HttpUrl("/late-paint/" + std::to_string(lateMs))), 0);
    ASSERT_EQ(Result(), 0u);
    const int late = Number(Pages().at(0), "Time to Start Render (ms)");
    EXPECT_GE(late, lateMs);
    EXPECT_LT(late, lateMs + 1000);
  }
}

}  // namespace
