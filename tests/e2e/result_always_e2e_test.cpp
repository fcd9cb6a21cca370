// A handed-over test gets a true "Result" however it ends: signalled while its browser
// starts, a browser that cannot start, a value store damaged under it, no place for its
// records, time-outs at the edges of a DWORD, scripts that run long or end oddly.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "e2e_harness.h"
#include "platform/registry.h"
#include "test_site.h"

namespace {

namespace fs = std::filesystem;
using e2e_test::LeftRunning;
using loadprobe::test_site::TestSite;

constexpr uint32_t kTimeoutSeconds = 20;
// The time-out, the start of the browser and the watchdog's grace, on a busy machine.
constexpr auto kBound = std::chrono::seconds(kTimeoutSeconds + 40);

class ResultAlwaysTest : public e2e_test::LoadprobeTest {
 protected:
  ResultAlwaysTest() : LoadprobeTest("loadprobe-result") {}

  void TearDown() override {
    unsetenv("LOADPROBE_USE_DISPLAY");
    unsetenv("DISPLAY");
    LoadprobeTest::TearDown();
  }

  std::string WriteFile(const std::string& name, const std::string& bytes) const {
    const fs::path path = root / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  // The program started far enough to take signals itself (they are blocked for its
  // signal thread).
  static bool TakesSignals(pid_t program) {
    std::ifstream status("/proc/" + std::to_string(program) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("SigBlk:")) continue;
      const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
      return (blocked >> (SIGTERM - 1) & 1) != 0;
    }
    return false;
  }

  // The browser's start is under way: the private display's authority is written.
  bool BrowserStarting() const { return fs::exists(root / "runtime" / "display.xauth"); }

  template <typename Condition>
  static bool Eventually(Condition condition, std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The program under a file-descriptor limit of `limit`.
  pid_t StartWithFileLimit(int limit) {
    const std::string command = "ulimit -n " + std::to_string(limit) + " && exec " + LOADPROBE_PATH;
    char* const arguments[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                               const_cast<char*>(command.c_str()), nullptr};
    pid_t child = 0;
    EXPECT_EQ(posix_spawn(&child, "/bin/sh", nullptr, nullptr, arguments, environ), 0);
    return child;
  }
};

// At any moment of the test, also while its browser starts, a stop signal ends it with
// 99997 and takes the browser and the display down.
TEST_F(ResultAlwaysTest, ASignalAtAnyMomentEndsTheTestWith99997) {
  TestSite site;
  const struct {
    int signal;
    bool browserStarting;  // else as soon as the program takes signals
    std::chrono::milliseconds after;
  } cases[] = {
      {SIGTERM, false, std::chrono::milliseconds(0)},  {SIGINT, true, std::chrono::milliseconds(0)},
      {SIGHUP, true, std::chrono::milliseconds(400)},  {SIGTERM, true, std::chrono::milliseconds(1200)},
      {SIGINT, true, std::chrono::milliseconds(3000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.browserStarting ? " browser starting +" : " at once +") +
                 std::to_string(c.after.count()) + " ms");
    WriteHandOff(site.HttpUrl("/never-done"), 0, kTimeoutSeconds);
    const pid_t program = Start();
    ASSERT_TRUE(Eventually([&] { return TakesSignals(program); }));
    if (c.browserStarting) {
      ASSERT_TRUE(Eventually([&] { return BrowserStarting(); }));
    }
    std::this_thread::sleep_for(c.after);
    kill(program, c.signal);
    EXPECT_EQ(WaitExit(program, kBound), 0);
    EXPECT_EQ(Result(), 99997u);
    EXPECT_FALSE(HandOffValue("url").has_value()) << "the test is over: its URL is not left for the next start";
    EXPECT_FALSE(LeftRunning(root));
  }
}

// The controller's own DISPLAY is none of the test's business unless it asks; a display
// that is asked for and does not answer, or too few file descriptors, end the test with
// 99994 and a log line that says why.
TEST_F(ResultAlwaysTest, ABrowserThatCannotStartEndsTheTestWith99994) {
  TestSite site;
  setenv("DISPLAY", ":97", 1);  // no server has this number
  WriteHandOff(site.HttpUrl("/index.html"), 0, kTimeoutSeconds);
  EXPECT_EQ(WaitExit(Start(), kBound), 0);
  EXPECT_EQ(Result(), 0u) << "measured on a display of its own";

  setenv("LOADPROBE_USE_DISPLAY", "1", 1);
  WriteHandOff(site.HttpUrl("/index.html"), 0, kTimeoutSeconds);
  EXPECT_EQ(WaitExit(Start(), kBound), 1);
  EXPECT_EQ(Result(), 99994u);
  EXPECT_EQ(LogCount("The browser could not be started: the display :97 does not answer"), 1u);
  unsetenv("LOADPROBE_USE_DISPLAY");
  unsetenv("DISPLAY");

  for (int limit : {12, 200}) {
    SCOPED_TRACE("file limit " + std::to_string(limit));
    const size_t logged =
        LogCount("The browser could not be started: too few file descriptors: the limit is " + std::to_string(limit));
    WriteHandOff(site.HttpUrl("/index.html"), 0, kTimeoutSeconds);
    EXPECT_EQ(WaitExit(StartWithFileLimit(limit), kBound), 1);
    EXPECT_EQ(Result(), 99994u);
    EXPECT_EQ(
        LogCount("The browser could not be started: too few file descriptors: the limit is " + std::to_string(limit)),
        logged + 1);
    EXPECT_FALSE(LeftRunning(root));
  }
}

// The store emptied while the browser starts took the test and its time-out with it: the
// time-out read at the start still bounds the test.
TEST_F(ResultAlwaysTest, AStoreEmptiedWhileTheBrowserStartsStillEndsTheTest) {
  TestSite site;
  constexpr uint32_t kShortTimeout = 5;
  WriteHandOff(site.HttpUrl("/index.html"), 0, kShortTimeout);
  const pid_t program = Start();
  ASSERT_TRUE(Eventually([&] { return BrowserStarting(); }));
  std::ofstream(platform::RegistryFilePath(platform::RegRoot::CurrentUser), std::ios::trunc);
  // Unbounded, it would wait the default 240 s for a test that never comes.
  EXPECT_EQ(WaitExit(program, std::chrono::seconds(120)), 0);
  EXPECT_EQ(Result(), 99997u);
  EXPECT_FALSE(LeftRunning(root));
}

// Records that cannot be written make no success, also when the base name is unusable.
TEST_F(ResultAlwaysTest, AnUnusableResultBaseEndsWith99995) {
  TestSite site;
  const struct {
    const char* name;
    void (*write)(const platform::RegistryKey&);
  } cases[] = {
      {"empty", [](const platform::RegistryKey& key) { key.WriteString("OrbiskLog", ""); }},
      {"a DWORD", [](const platform::RegistryKey& key) { key.WriteDword("OrbiskLog", 1); }},
      {"absent", [](const platform::RegistryKey& key) { key.DeleteValue("OrbiskLog"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteHandOff(site.HttpUrl("/index.html"), 0, kTimeoutSeconds);
    c.write(Configuration());
    EXPECT_EQ(WaitExit(Start(), kBound), 0);
    EXPECT_EQ(Result(), 99995u);
    EXPECT_FALSE(fs::exists(root / "results"));
    EXPECT_EQ(LogCount("The records of '' could not be written"), 1u);
    fs::remove(root / "runtime" / "loadprobe.log");
  }
}

// "Timeout" is an unsigned DWORD: 0 asks for no bound, the largest values are long bounds.
TEST_F(ResultAlwaysTest, TimeoutsAtTheEdgesOfADwordLetAFastPageSucceed) {
  TestSite site;
  for (uint32_t timeout : {0u, 0x80000000u, 0xfffffff6u, 0xffffffffu}) {
    SCOPED_TRACE(timeout);
    fs::remove_all(root / "results");
    WriteHandOff(site.HttpUrl("/index.html"), 0, timeout);
    EXPECT_EQ(WaitExit(Start(), kBound), 0);
    EXPECT_EQ(Result(), 0u);
    const auto pages = Pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].at("Error Code"), "0");
  }
}

// "Script Timeout" bounds the whole script, however long each of its steps may take.
TEST_F(ResultAlwaysTest, AScriptThatRunsLongEndsAtItsScriptTimeout) {
  TestSite site;
  const std::string script = WriteFile(
      "long.txt", "navigate\t" + site.HttpUrl("/index.html") + "\nsleep\t10\nsleep\t10\nsleep\t10\nsleep\t10\n");
  WriteHandOff("script://" + script, 0, kTimeoutSeconds);
  HandOff().WriteDword("Script Timeout", 8);
  EXPECT_EQ(WaitExit(Start(), kBound), 0);
  EXPECT_EQ(Result(), 99997u) << "not 0 after the four sleeps";
  EXPECT_EQ(LogCount("The script did not end within 8 sec"), 1u);
  EXPECT_EQ(Pages().size(), 1u) << "the first page was measured";
}

// A click whose element is on no page fails the script as a text script's failed step
// does: at once, with 88888, and no step without a page.
TEST_F(ResultAlwaysTest, AnXmlClickWithoutItsElementFailsTheScript) {
  TestSite site;
  const std::string script = WriteFile(
      "missing.xml", "<?xml version=\"1.0\"?>\n<script>\n  <start url=\"" + site.HttpUrl("/index.html") +
                         "\"/>\n  <page name=\"home\">\n    <link operator=\"click\" tagname=\"a\" id=\"nowhere\"/>\n"
                         "  </page>\n  <page name=\"next\">\n    <link operator=\"click\" tagname=\"a\" id=\"none\"/>\n"
                         "  </page>\n</script>\n");
  WriteHandOff("scriptXML://" + script, 0, kTimeoutSeconds);
  EXPECT_EQ(WaitExit(Start(), kBound), 0);
  EXPECT_EQ(Result(), 88888u);
  for (const auto& page : Pages()) EXPECT_NE(page.at("Error Code"), "99997");
  EXPECT_EQ(LogCount("XML click: no element found, the script ends"), 1u);
}

// A script that ends with a step nobody waits for, or that carries a byte-order mark,
// reports what its steps did.
TEST_F(ResultAlwaysTest, ScriptsEndingWithExecOrCarryingAByteOrderMarkSucceed) {
  TestSite site;
  const std::string navigate = "navigate\t" + site.HttpUrl("/index.html") + "\r\n";
  auto utf16 = [](const std::string& ascii, bool bigEndian) {
    std::string bytes = bigEndian ? std::string("\xFE\xFF") : std::string("\xFF\xFE");
    for (char c : ascii) bytes += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
    return bytes;
  };
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"ends with exec", navigate + "exec\tdocument.title = 'done'\r\n"},
      {"UTF-8 mark", "\xEF\xBB\xBF" + navigate},
      {"UTF-16 LE", utf16(navigate, false)},
      {"UTF-16 BE", utf16(navigate, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root / "results");
    WriteHandOff("script://" + WriteFile("script.txt", c.bytes), 0, kTimeoutSeconds);
    EXPECT_EQ(WaitExit(Start(), kBound), 0);
    EXPECT_EQ(Result(), 0u);
    const auto pages = Pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].at("Error Code"), "0");
  }
}

}  // namespace
