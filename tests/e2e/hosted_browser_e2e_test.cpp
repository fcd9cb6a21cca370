// What the hosted browser does under a test besides loading the page: its renderer dies,
// a file arrives all at once, a page paints only its top left corner, and whatever ends
// the test, the browser and its display leave nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_harness.h"
#include "platform/files.h"
#include "test_site.h"

namespace {

namespace fs = std::filesystem;
using e2e_test::LeftRunning;
using e2e_test::Number;
using e2e_test::SiteRequestsFor;
using loadprobe::test_site::TestSite;

constexpr uint32_t kTimeoutSeconds = 60;
constexpr auto kBound = std::chrono::seconds(kTimeoutSeconds + 20);

// A file as it stands; empty when it cannot be read.
std::string ReadAll(const fs::path& path) { return platform::ReadWholeFile(path.string()).value_or(std::string()); }

// The processes whose command line holds every one of `parts`.
std::vector<pid_t> ProcessesWith(const std::vector<std::string>& parts) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = ReadAll(entry.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    bool all = !line.empty();
    for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
    if (all) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// Everything below `folder`, as paths relative to it.
std::set<std::string> Contents(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(folder, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    names.insert(fs::relative(it->path(), folder).string());
  }
  return names;
}

// The browser's temporary folders in /tmp whose program has ended.
std::set<std::string> TemporaryFoldersOfEndedPrograms() {
  std::set<std::string> names;
  const std::regex name(R"(loadprobe-browser-(\d+)-.*)");
  for (const auto& entry : fs::directory_iterator("/tmp")) {
    std::smatch match;
    const std::string file = entry.path().filename().string();
    if (std::regex_match(file, match, name) && kill(std::stoi(match[1]), 0) != 0) names.insert(file);
  }
  return names;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

class HostedBrowserTest : public e2e_test::LoadprobeTest {
 protected:
  HostedBrowserTest() : LoadprobeTest("loadprobe-hosted") {}

  void SetUp() override {
    LoadprobeTest::SetUp();
    fs::create_directories(root / "home");
    fs::create_directories(root / "tmp");
  }

  // The program runs with a home and temporary folder of its own, to see what it leaves
  // in them; the test and its site keep theirs.
  template <typename Spawn>
  pid_t WithOwnFolders(Spawn&& spawn) {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const char* name : {"HOME", "TMPDIR"}) {
      const char* value = getenv(name);
      saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("TMPDIR", (root / "tmp").c_str(), 1);
    const pid_t child = spawn();
    for (const auto& [name, value] : saved) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    return child;
  }
  pid_t StartWithOwnFolders() {
    return WithOwnFolders([this] { return Start(); });
  }

  fs::path Profile() const { return root / "profile"; }
  std::vector<pid_t> Renderers() const { return ProcessesWith({"--type=renderer", Profile().string()}); }
  // The browser itself: the one process of the profile without a helper's type.
  pid_t MainBrowser() const {
    for (pid_t pid : ProcessesWith({"--user-data-dir=" + Profile().string()})) {
      std::string line = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
      if (line.find("--type=") == std::string::npos) return pid;
    }
    return 0;
  }
  // The display the program's log names, ":N".
  std::string DisplayUsed() const {
    const std::string log = ReadAll(root / "runtime" / "loadprobe.log");
    std::smatch match;
    static const std::regex kDisplay(R"(Private display (:\d+))");
    return std::regex_search(log, match, kDisplay) ? match[1].str() : std::string();
  }

  // Nothing the test made is left in the home or temporary folder, nor the display's socket.
  void ExpectNothingLeft(const std::set<std::string>& x11Before, const std::set<std::string>& temporaryBefore) {
    EXPECT_EQ(TemporaryFoldersOfEndedPrograms(), temporaryBefore);
    EXPECT_EQ(Contents(root / "home"), std::set<std::string>{});
    EXPECT_EQ(Contents(root / "tmp"), std::set<std::string>{});
    const std::string display = DisplayUsed();
    ASSERT_FALSE(display.empty());
    // Another test's server may have taken the number since: a socket there must answer.
    const std::string socketPath = "/tmp/.X11-unix/X" + display.substr(1);
    if (x11Before.count("X" + display.substr(1)) == 0 && fs::exists(socketPath)) {
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
      EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << "stale " << socketPath;
      close(fd);
    }
    EXPECT_FALSE(fs::exists(root / "runtime" / "browser-home"));
    EXPECT_FALSE(LeftRunning(root));
  }
};

// A renderer that dies under the page ends it at once with a code of its own, and the
// browser's page in its place is no paint of the page.
TEST_F(HostedBrowserTest, ACrashedRendererEndsThePageAtOnce) {
  for (int signal : {SIGKILL, SIGSEGV}) {
    SCOPED_TRACE(strsignal(signal));
    TestSite site;
    fs::remove_all(root / "results");
    fs::remove(root / "runtime" / "loadprobe.log");
    Configuration().WriteDword("Save Everything", 1);
    WriteHandOff(site.HttpUrl("/blank-never-done"), 0, kTimeoutSeconds);
    const pid_t program = StartWithOwnFolders();
    ASSERT_TRUE(
        WaitFor([&] { return SiteRequestsFor(site, "/hang?from=blank-never-done") > 0; }, std::chrono::seconds(40)));
    const auto killedAt = std::chrono::steady_clock::now();
    const std::vector<pid_t> renderers = Renderers();
    ASSERT_FALSE(renderers.empty());
    for (pid_t renderer : renderers) kill(renderer, signal);
    EXPECT_EQ(WaitExit(program, kBound), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - killedAt, std::chrono::seconds(kTimeoutSeconds / 2))
        << "not at the time-out";
    EXPECT_EQ(Result(), 99990u);
    const auto pages = Pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].at("Error Code"), "99990");
    EXPECT_EQ(pages[0].at("Time to Start Render (ms)"), "0") << "the crash page is not the page's paint";
    EXPECT_EQ(LogCount("renderer ended"), 1u);
    EXPECT_FALSE(LeftRunning(root));
  }
}

// A file that arrives at once is measured as one that trickles: its load time is the
// file's, with or without "File Download".
TEST_F(HostedBrowserTest, AFileArrivingAtOnceIsMeasured) {
  for (uint32_t fileDownload : {0u, 1u}) {
    SCOPED_TRACE(fileDownload);
    TestSite site;
    fs::remove_all(root / "results");
    WriteHandOff(site.HttpUrl("/download/3000"), 0, kTimeoutSeconds);
    if (fileDownload != 0) HandOff().WriteDword("File Download", fileDownload);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitExit(StartWithOwnFolders(), kBound), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(kTimeoutSeconds / 2));
    EXPECT_EQ(Result(), 0u);
    EXPECT_EQ(ReadAll(root / "runtime" / "test2").size(), 3000u);
    const auto pages = Pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].at("Error Code"), "0");
    EXPECT_GT(Number(pages[0], "Load Time (ms)"), 0);
    EXPECT_LT(Number(pages[0], "Load Time (ms)"), 10000);
    EXPECT_EQ(SiteRequestsFor(site, "/download/3000"), 1u);
  }
}

// Pages whose content lies wholly in the window's top left corner start to render with
// that content, as the browser's own first contentful paint says.
TEST_F(HostedBrowserTest, APaintInTheTopLeftCornerStartsRender) {
  for (const char* path : {"/tiny", "/small-form"}) {
    SCOPED_TRACE(path);
    TestSite site;
    fs::remove_all(root / "results");
    Configuration().WriteDword("ABM", 1);
    Configuration().WriteDword("Save Everything", 1);
    WriteHandOff(site.HttpUrl(path), 0, kTimeoutSeconds);
    EXPECT_EQ(WaitExit(StartWithOwnFolders(), kBound), 0);
    EXPECT_EQ(Result(), 0u);
    const auto pages = Pages();
    ASSERT_EQ(pages.size(), 1u);
    const int startRender = Number(pages[0], "Time to Start Render (ms)");
    EXPECT_GT(startRender, 0);
    const auto visual = nlohmann::json::parse(ReadAll(ResultBase().string() + "_visual.json"));
    ASSERT_TRUE(visual["firstContentfulPaint"].is_number()) << visual.dump();
    EXPECT_NEAR(visual["firstContentfulPaint"].get<int>(), startRender, 100);
  }
}

// However a test ends, what the browser and its display make goes with it: nothing new in
// the home or temporary folder, no display socket, no process.
TEST_F(HostedBrowserTest, NothingIsLeftBehindHoweverTheTestEnds) {
  enum class End { kNormal, kSignal, kBrowserKilled, kDisplayKilled };
  struct Case {
    const char* name;
    End end;
  } cases[] = {{"normal", End::kNormal},
               {"SIGTERM to the program", End::kSignal},
               {"SIGKILL to the browser", End::kBrowserKilled},
               {"SIGKILL to the display", End::kDisplayKilled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSite site;
    const std::set<std::string> x11Before = Contents("/tmp/.X11-unix");
    const std::set<std::string> temporaryBefore = TemporaryFoldersOfEndedPrograms();
    fs::remove(root / "runtime" / "loadprobe.log");
    WriteHandOff(site.HttpUrl(c.end == End::kNormal ? "/page?images=2" : "/never-done"), 0, kTimeoutSeconds);
    const pid_t program = StartWithOwnFolders();
    if (c.end != End::kNormal) {
      ASSERT_TRUE(
          WaitFor([&] { return SiteRequestsFor(site, "/hang?from=never-done") > 0; }, std::chrono::seconds(40)));
      switch (c.end) {
        case End::kSignal: kill(program, SIGTERM); break;
        case End::kBrowserKilled: kill(MainBrowser(), SIGKILL); break;
        case End::kDisplayKilled: {
          const std::string display = DisplayUsed();
          for (pid_t server : ProcessesWith({"Xvfb", (root / "runtime").string()})) kill(server, SIGKILL);
          ASSERT_FALSE(display.empty());
          break;
        }
        case End::kNormal: break;
      }
    }
    EXPECT_EQ(WaitExit(program, kBound), 0);
    EXPECT_TRUE(Result().has_value());
    ExpectNothingLeft(x11Before, temporaryBefore);
  }
}

// `measure` killed outright cannot remove its private store (with the browser's profile
// and cookies); the next `measure` does.
TEST_F(HostedBrowserTest, AKilledMeasureLeavesNothingAfterTheNextOne) {
  TestSite site;
  const std::set<std::string> temporaryBefore = TemporaryFoldersOfEndedPrograms();
  unsetenv("LOADPROBE_REGISTRY_DIR");
  unsetenv("LOADPROBE_PROFILE_DIR");
  const auto measure = [&](const std::string& url) {
    const std::string out = (root / "out").string();
    char* const arguments[] = {const_cast<char*>(LOADPROBE_PATH), const_cast<char*>("measure"),
                               const_cast<char*>(url.c_str()),    const_cast<char*>("--out"),
                               const_cast<char*>(out.c_str()),    const_cast<char*>("--timeout"),
                               const_cast<char*>("30"),           nullptr};
    return WithOwnFolders([&] {
      pid_t child = 0;
      EXPECT_EQ(posix_spawn(&child, LOADPROBE_PATH, nullptr, nullptr, arguments, environ), 0);
      return child;
    });
  };
  const pid_t first = measure(site.HttpUrl("/never-done"));
  ASSERT_TRUE(WaitFor([&] { return SiteRequestsFor(site, "/hang?from=never-done") > 0; }, std::chrono::seconds(40)));
  kill(first, SIGKILL);
  int status = 0;
  waitpid(first, &status, 0);
  // Its test notices and ends; the store stays, since no one is left to remove it. Every
  // process of its browser is waited for: one still ending could write into a folder the
  // next run has already swept.
  ASSERT_TRUE(WaitFor([&] { return ProcessesWith({(root / "tmp").string()}).empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(WaitExit(measure(site.HttpUrl("/tiny")), kBound), 0);
  EXPECT_EQ(Contents(root / "tmp"), std::set<std::string>{});
  EXPECT_EQ(Contents(root / "home"), std::set<std::string>{});
  EXPECT_EQ(TemporaryFoldersOfEndedPrograms(), temporaryBefore);
}

}  // namespace
