// Tests measured through a shaped link: the browser in a network namespace of the test's
// own, every packet through the emulated link. Each round trip and each byte pays what the
// link asks, the records name the link, and nothing of it outlives the test.
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "e2e_harness.h"
#include "test_site.h"

namespace {

namespace fs = std::filesystem;
using e2e_test::LeftRunning;
using e2e_test::Number;
using e2e_test::Record;
using loadprobe::test_site::TestSite;

constexpr uint32_t kTimeoutSeconds = 60;
constexpr auto kBound = std::chrono::seconds(kTimeoutSeconds + 40);
constexpr int kRttMs = 150;
constexpr char kMegabytePage[] = "/bytes/1000000.html";

class LinkTest : public e2e_test::LoadprobeTest {
 protected:
  LinkTest() : LoadprobeTest("loadprobe-link") {}

  void SetUp() override {
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
    LoadprobeTest::SetUp();
  }

  // Runs the handed-over test of `url` with the values already written; its result.
  std::optional<uint32_t> Measure(const std::string& url, uint32_t timeoutSeconds = kTimeoutSeconds) {
    WriteHandOff(url, 0, timeoutSeconds);
    const pid_t program = Start();
    WaitExit(program, kBound);
    // Nothing of the link is left: its device went with the program, the namespace with
    // the browser, which is gone with its helpers.
    EXPECT_EQ(if_nametoindex(("lpl" + std::to_string(program)).c_str()), 0u);
    EXPECT_FALSE(LeftRunning(root));
    return Result();
  }

  void WriteCustomLink(uint32_t downKbps, uint32_t upKbps, uint32_t rttMs, const char* lossPercent) {
    const platform::RegistryKey configuration = Configuration();
    configuration.WriteString("Connectivity", "Custom");
    configuration.WriteDword("Bandwidth Down", downKbps);
    configuration.WriteDword("Bandwidth Up", upKbps);
    configuration.WriteDword("Latency", rttMs);
    configuration.WriteString("Packet Loss", lossPercent);
  }

  // The request's connect took one round trip (a little more on a busy machine), and its
  // first byte came `roundTrips` after it started: connect, handshakes, request.
  void ExpectConnectPaysARoundTrip(const Record& request, int roundTrips) const {
    EXPECT_EQ(LogCount("Hook server not started"), 0u) << "the hook is reached from inside the namespace";
    EXPECT_NE(Number(request, "Socket ID"), 0);
    EXPECT_GE(Number(request, "Connect Time"), kRttMs);
    EXPECT_LE(Number(request, "Connect Time"), kRttMs + 40);
    const int firstByte = Number(request, "Start Time (ms)") + Number(request, "Time to First Byte (ms)");
    EXPECT_GE(firstByte - Number(request, "Real Start Time (ms)"), roundTrips * kRttMs);
  }

  std::string ReadText(const fs::path& path) const {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
};

// One run over HTTP: the connect and the request each pay a round trip before the first
// byte, a megabyte at 1600 kbit/s takes its five seconds and a bit, and the page record,
// request records, report and HTTP archive name the link.
TEST_F(LinkTest, EveryRoundTripAndByteOverHttpPaysTheLink) {
  TestSite site;
  WriteCustomLink(1600, 768, kRttMs, "0");
  Configuration().WriteDword("Save Everything", 1);
  Configuration().WriteString("HAR File", (root / "page.har").string());
  ASSERT_EQ(Measure(site.HttpUrl(kMegabytePage)), 0u);

  const std::vector<Record> pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(Number(pages[0], "Connection Type"), 9);
  EXPECT_GE(Number(pages[0], "Time to First Byte (ms)"), 2 * kRttMs);
  EXPECT_LT(Number(pages[0], "Time to First Byte (ms)"), 2 * kRttMs + 500);
  const Record page = RequestsByUrl().at(kMegabytePage);
  EXPECT_EQ(Number(page, "Connection Type"), 9);
  ExpectConnectPaysARoundTrip(page, 2);
  EXPECT_GE(Number(page, "Bytes In"), 1000000);
  const int downloadMs = Number(page, "Time to Load (ms)") - Number(page, "Time to First Byte (ms)");
  EXPECT_GE(downloadMs, 5000);
  EXPECT_LE(downloadMs, 6000);

  EXPECT_NE(ReadText(ResultBase().string() + "_report.txt")
                .find("Connectivity: Custom (1600/768 kbit/s, 150 ms RTT, 0% loss)"),
            std::string::npos);
  const nlohmann::json har = nlohmann::json::parse(ReadText(root / "page.har"));
  const nlohmann::json& harPage = har["log"]["pages"][0];
  EXPECT_EQ(harPage["_connectivity"], "Custom");
  EXPECT_EQ(harPage["_bwDown"], 1600);
  EXPECT_EQ(harPage["_bwUp"], 768);
  EXPECT_EQ(harPage["_latency"], kRttMs);
  EXPECT_EQ(harPage["_plr"], 0.0);
}

// Over TLS the handshake adds its round trip: connect, handshake and request before the
// first byte.
TEST_F(LinkTest, TlsPaysItsHandshakeRoundTrip) {
  TestSite site;
  Configuration().WriteString("Connectivity", "3GFast");  // 150 ms
  Configuration().WriteDword("ignoreSSL", 1);
  ASSERT_EQ(Measure(site.HttpsUrl("/")), 0u);
  const std::vector<Record> pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(Number(pages[0], "Connection Type"), 4);
  EXPECT_GE(Number(pages[0], "Time to First Byte (ms)"), 3 * kRttMs);
  EXPECT_LT(Number(pages[0], "Time to First Byte (ms)"), 3 * kRttMs + 500);
  ExpectConnectPaysARoundTrip(RequestsByUrl().at("/"), 3);
}

// Asked for by name, the browser's own request-level emulation slows the page instead, and
// no link is made.
TEST_F(LinkTest, TheBrowsersEmulationWhenAskedFor) {
  TestSite site;
  Configuration().WriteString("Connectivity", "3GFast");
  Configuration().WriteString("Connectivity Engine", "browser");
  ASSERT_EQ(Measure(site.HttpUrl("/bytes/200000.html")), 0u);
  const std::vector<Record> pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(Number(pages[0], "Connection Type"), 4);
  EXPECT_GE(Number(pages[0], "Time to First Byte (ms)"), kRttMs);
  // 200 kB at 1600 kbit/s: a second.
  EXPECT_GE(Number(pages[0], "Load Time (ms)"), 1000);
  EXPECT_EQ(LogCount("The browser emulates the link 3GFast"), 1u);
  EXPECT_EQ(LogCount("Test network"), 0u);
}

// A link that loses packets slows the page, never breaks its records.
TEST_F(LinkTest, ALossyLinkStillCompletesThePage) {
  TestSite site;
  WriteCustomLink(20000, 5000, 20, "2");
  ASSERT_EQ(Measure(site.HttpUrl(kMegabytePage)), 0u);
  const std::vector<Record> pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(Number(pages[0], "Error Code"), 0);
  EXPECT_GE(Number(RequestsByUrl().at(kMegabytePage), "Bytes In"), 1000000);
  EXPECT_EQ(LogCount("Link: down"), 1u);
}

// Nothing gets through: the test times out with its code, and leaves nothing behind.
TEST_F(LinkTest, ALinkThatLosesEverythingTimesOut) {
  TestSite site;
  WriteCustomLink(0, 0, 0, "100");
  EXPECT_EQ(Measure(site.HttpUrl("/"), 10), 99997u);
}

// Killed outright in the middle of a page, the program takes its device along, and the
// browser, the last of the namespace's processes, goes with it.
TEST_F(LinkTest, AProgramKilledOutrightLeavesNoLinkBehind) {
  TestSite site;
  Configuration().WriteString("Connectivity", "3GSlow");
  WriteHandOff(site.HttpUrl("/delay/30000/page"), 0, kTimeoutSeconds);
  const pid_t program = Start();
  const std::string device = "lpl" + std::to_string(program);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (LogCount("Before Navigate") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(if_nametoindex(device.c_str()), 0u);
  ASSERT_TRUE(LeftRunning(root / "profile"));
  kill(program, SIGKILL);
  waitpid(program, nullptr, 0);
  EXPECT_EQ(if_nametoindex(device.c_str()), 0u);
  const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (LeftRunning(root / "profile") && std::chrono::steady_clock::now() < gone) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(LeftRunning(root / "profile"));
}

// A link that cannot be made is never measured at another speed: the test ends at once,
// unmeasured, and says why.
TEST_F(LinkTest, ALinkThatCannotBeMadeEndsTheTestUnmeasured) {
  Configuration().WriteString("Connectivity", "Dialup");
  EXPECT_EQ(Measure("http://127.0.0.1:9/"), 99994u);
  EXPECT_EQ(LogCount("The browser could not be started: the connectivity cannot be used: unknown connectivity"), 1u);
}

}  // namespace
