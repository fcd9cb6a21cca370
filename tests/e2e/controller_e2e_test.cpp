// A controller hands tests to the real program, which measures pages of the test site in
// the real browser on a private display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/registry.h"
#include "test_site.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using loadprobe::test_site::TestSite;
using ::testing::HasSubstr;

constexpr char kConfigurationKey[] = "Software\\Talvorline\\QRM";
constexpr char kHandOffKey[] = "SOFTWARE\\Talvor\\Orbisk";

std::vector<std::string> SplitTabs(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<std::string> fields;
  std::stringstream stream(line);
  std::string field;
  while (std::getline(stream, field, '\t')) fields.push_back(field);
  return fields;
}

// The lines of a record file with a header, as column name -> value maps.
std::vector<std::map<std::string, std::string>> ReadRecords(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  std::vector<std::map<std::string, std::string>> records;
  if (!std::getline(in, line)) return records;
  std::vector<std::string> names = SplitTabs(line);
  while (std::getline(in, line)) {
    if (line.empty() || line == "\r") continue;
    std::vector<std::string> values = SplitTabs(line);
    std::map<std::string, std::string> record;
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) record[names[i]] = values[i];
    records.push_back(std::move(record));
  }
  return records;
}

// A loopback port that was free a moment ago.
int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("loadprobe-e2e-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "store");
    fs::create_directories(root / "runtime");
    fs::permissions(root / "runtime", fs::perms::owner_all);
    setenv("LOADPROBE_REGISTRY_DIR", (root / "store").c_str(), 1);
    setenv("LOADPROBE_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    setenv("LOADPROBE_PROFILE_DIR", (root / "profile").c_str(), 1);
    unsetenv("DISPLAY");  // always the program's own display
    machine = platform::RegistryKey::Create(platform::RegRoot::LocalMachine, kHandOffKey);
    machine->WriteDword("Include Header", 1);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(root);
  }

  // Writes what a controller writes for one test of `url`.
  void HandOver(const std::string& url, uint32_t cached = 0, uint32_t timeoutSeconds = 60) {
    auto configuration = platform::RegistryKey::Create(platform::RegRoot::CurrentUser, kConfigurationKey);
    configuration->WriteString("OrbiskLog", (root / "results" / "1_").string());
    configuration->WriteString("EventName", "View " + std::to_string(cached) + " " + url);
    configuration->WriteDword("Cached", cached);
    if (abm) configuration->WriteDword("ABM", *abm);
    auto handOff = platform::RegistryKey::Create(platform::RegRoot::CurrentUser, kHandOffKey);
    handOff->WriteDword("Timeout", timeoutSeconds);
    handOff->DeleteValue("Result");
    handOff->WriteString("url", url);
  }

  pid_t Start() {
    char* const arguments[] = {const_cast<char*>(LOADPROBE_PATH), nullptr};
    pid_t child = 0;
    EXPECT_EQ(posix_spawn(&child, LOADPROBE_PATH, nullptr, nullptr, arguments, environ), 0);
    return child;
  }

  // Waits for the program to end by itself; kills it after the bound.
  int WaitExit(pid_t child, std::chrono::seconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "loadprobe did not exit within " << bound.count() << " s";
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int RunTest(const std::string& url, uint32_t cached = 0, uint32_t timeoutSeconds = 60) {
    HandOver(url, cached, timeoutSeconds);
    return WaitExit(Start(), std::chrono::seconds(timeoutSeconds + 60));
  }

  std::optional<uint32_t> Result() {
    uint32_t value = 0;
    auto key = platform::RegistryKey::Open(platform::RegRoot::CurrentUser, kHandOffKey);
    if (key && key->ReadDword("Result", value)) return value;
    return std::nullopt;
  }
  std::vector<std::map<std::string, std::string>> Pages() { return ReadRecords(root / "results" / "1__ORBPG.txt"); }
  std::vector<std::map<std::string, std::string>> Requests() { return ReadRecords(root / "results" / "1__ORBTR.txt"); }

  // A process still runs whose command line names the folder: the browser and its helpers
  // name the profile, the private display names its authority file in the runtime folder.
  static bool LeftRunning(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      if (text.find(folder.string()) != std::string::npos) return true;
    }
    return false;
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

  static int Number(const std::map<std::string, std::string>& record, const std::string& column) {
    return std::stoi(record.at(column));
  }
  static bool AnyUrlHas(const std::vector<std::map<std::string, std::string>>& requests, const std::string& part) {
    for (const auto& request : requests) {
      if (request.at("URL").find(part) != std::string::npos) return true;
    }
    return false;
  }
  size_t SiteRequestsFor(const TestSite& site, const std::string& part) {
    size_t count = 0;
    for (const auto& request : site.Requests()) count += request.target.find(part) != std::string::npos;
    return count;
  }

  fs::path root;
  std::optional<platform::RegistryKey> machine;
  std::optional<uint32_t> abm;  // the page-done rule; the program's default when unset
};

TEST_F(ControllerTest, HandOffMeasuresThePageAndExits) {
  TestSite site;
  const int delayMs = 300;
  std::string url = site.HttpUrl("/delay/" + std::to_string(delayMs) + "/index.html");
  EXPECT_EQ(RunTest(url), 0);
  auto handOff = platform::RegistryKey::Open(platform::RegRoot::CurrentUser, kHandOffKey);
  EXPECT_FALSE(handOff->ReadValue("url")) << "the hand-off value is read and deleted";
  ASSERT_EQ(Result(), 0u);

  auto pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]["URL"], url);
  EXPECT_EQ(pages[0]["Error Code"], "0");
  int firstByte = std::stoi(pages[0]["Time to First Byte (ms)"]);
  EXPECT_GE(firstByte, delayMs);
  EXPECT_LT(firstByte, delayMs + 20);

  auto requests = Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(std::stoi(pages[0]["Requests"]), static_cast<int>(requests.size()));
  EXPECT_EQ(requests.size(), site.Requests().size());
  EXPECT_FALSE(LeftRunning(root / "profile"));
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

}  // namespace
