// Every handed-over test ends within its time-out with a result that tells the truth,
// whatever it was handed: URLs the browser cannot measure, scripts that cannot run, a
// broken value store, a result folder that cannot be written, signals to `measure`.
#include <fcntl.h>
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
// What the program may take beyond the test's time-out, to save and to take down its
// browser and display.
constexpr auto kBound = std::chrono::seconds(kTimeoutSeconds + 10);

class TestEndTest : public e2e_test::LoadprobeTest {
 protected:
  TestEndTest() : LoadprobeTest("loadprobe-end") {}

  int RunTest(const std::string& url) {
    WriteHandOff(url, 0, kTimeoutSeconds);
    return WaitExit(Start(), kBound);
  }

  std::string WriteFile(const std::string& name, const std::string& text) const {
    const fs::path path = root / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // `loadprobe measure` with its own arguments, output to root/measure.out.
  pid_t StartMeasure(const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {LOADPROBE_PATH, "measure"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string output = (root / "measure.out").string();
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = 0;
    EXPECT_EQ(posix_spawn(&child, LOADPROBE_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return child;
  }

  // Waits until `condition` holds, for at most the bound.
  template <typename Condition>
  static bool Eventually(Condition condition, std::chrono::seconds bound = kBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }
};

// The browser would refuse these URLs or never send a request for them: each fails at once
// with the navigation error, as a page record of its own.
TEST_F(TestEndTest, UrlsThatCannotBeMeasuredFailAtOnceWithANavigationError) {
  const struct {
    const char* name;
    std::string url;
    uint32_t result;
  } cases[] = {
      {"ftp", "ftp://127.0.0.1/file.txt", 12006},
      {"file", "file:///etc/hostname", 12006},
      {"javascript", "javascript:alert(1)", 12006},
      {"not a url", "not a url", 12005},
      {"empty", "", 12005},
      {"port out of range", "http://127.0.0.1:99999/", 12005},
      {"100 KB", "http://127.0.0.1/" + std::string(100 * 1024, 'a'), 12005},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root / "results");
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(RunTest(c.url), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(kTimeoutSeconds))
        << "not at the time-out: at once";
    EXPECT_EQ(Result(), c.result);
    const auto pages = Pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].at("Error Code"), std::to_string(c.result));
    EXPECT_FALSE(LeftRunning(root));
  }
}

TEST_F(TestEndTest, ScriptsThatCannotRunEndWithAScriptError) {
  fs::create_directories(root / "a folder");
  const struct {
    const char* name;
    std::string url;
  } cases[] = {
      {"missing script", "script://" + (root / "absent.txt").string()},
      {"empty script", "script://" + WriteFile("empty.txt", "")},
      {"script of comments", "script://" + WriteFile("comments.txt", "// navigate\thttp://127.0.0.1/\r\n")},
      {"folder as script", "script://" + (root / "a folder").string()},
      {"missing XML script", "scriptXML://" + (root / "absent.xml").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunTest(c.url), 0);
    EXPECT_EQ(Result(), 88888u);
    EXPECT_FALSE(LeftRunning(root));
  }
}

// The store is set aside as it is; the result goes to a new one.
TEST_F(TestEndTest, AStoreThatCannotBeParsedEndsTheTestWithAResult) {
  WriteHandOff("http://127.0.0.1/", 0, kTimeoutSeconds);
  const fs::path store = platform::RegistryFilePath(platform::RegRoot::CurrentUser);
  std::ofstream(store, std::ios::binary | std::ios::app) << "[HKEY_CURRENT_USER\\broken\n\"x\"=dword:zz\n";
  EXPECT_EQ(WaitExit(Start(), kBound), 0);
  EXPECT_EQ(Result(), 12005u);
  bool keptAside = false;
  for (const auto& entry : fs::directory_iterator(store.parent_path())) {
    keptAside = keptAside || entry.path().filename().string().starts_with(store.filename().string() + ".corrupt-");
  }
  EXPECT_TRUE(keptAside);
  EXPECT_FALSE(LeftRunning(root));
}

TEST_F(TestEndTest, AResultFolderThatCannotBeMadeEndsAtOnceWithItsOwnResult) {
  TestSite site;
  WriteHandOff(site.HttpUrl("/index.html"), 0, kTimeoutSeconds);
  Configuration().WriteString("OrbiskLog", "/proc/loadprobe-none/1_");
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitExit(Start(), kBound), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(kTimeoutSeconds));
  EXPECT_EQ(Result(), 99995u);
  EXPECT_FALSE(LeftRunning(root));
}

// Without a runtime folder of its own, each test makes one under the shared one and
// removes it at its end; the log stays in the shared folder.
TEST_F(TestEndTest, EachTestHasARuntimeFolderOfItsOwn) {
  const fs::path shared = root / "xdg" / "loadprobe";
  fs::create_directories(root / "xdg");
  fs::permissions(root / "xdg", fs::perms::owner_all);
  unsetenv("LOADPROBE_RUNTIME_DIR");
  setenv("XDG_RUNTIME_DIR", (root / "xdg").c_str(), 1);
  TestSite site;
  WriteHandOff(site.HttpUrl("/delay/1000/index.html"), 0, kTimeoutSeconds);
  const pid_t program = Start();
  const fs::path own = shared / ("test-" + std::to_string(program));
  EXPECT_TRUE(Eventually([&] { return fs::exists(own / "display.xauth"); }));
  EXPECT_EQ(WaitExit(program, kBound), 0);
  EXPECT_EQ(Result(), 0u);
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(shared / "loadprobe.log"));
  EXPECT_FALSE(LeftRunning(root));
}

TEST_F(TestEndTest, MeasureFailsForAFailedPageAndLeavesNoPrivateStore) {
  unsetenv("LOADPROBE_REGISTRY_DIR");
  unsetenv("LOADPROBE_PROFILE_DIR");
  // Short: the browser's socket paths in it must fit a socket address.
  const fs::path temporary = "/tmp/lp-" + std::to_string(getpid());
  fs::create_directories(temporary);
  setenv("TMPDIR", temporary.c_str(), 1);
  const int exitCode = WaitExit(
      StartMeasure({"http://127.0.0.1:99999/", "--timeout", "20", "--out", (root / "results").string()}), kBound);
  unsetenv("TMPDIR");
  EXPECT_NE(exitCode, 0);
  std::ifstream output(root / "measure.out");
  const std::string text((std::istreambuf_iterator<char>(output)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("first view: result 12005"), std::string::npos) << text;
  EXPECT_TRUE(fs::is_empty(temporary)) << "the private store and its profile are removed";
  fs::remove_all(temporary);
}

// A signal to `measure` reaches its test, which saves and takes its browser and display
// down; killed outright, `measure` leaves a test that notices and ends with a result.
TEST_F(TestEndTest, MeasureTakesItsTestDownWithIt) {
  TestSite site;
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    platform::RegistryKey::Create(platform::RegRoot::CurrentUser, e2e_test::kHandOffKey)->DeleteValue("Result");
    const size_t started = LogCount("Starting measurement");
    const pid_t measure =
        StartMeasure({site.HttpUrl("/never-done"), "--timeout", "60", "--out", (root / "results").string()});
    ASSERT_TRUE(Eventually([&] { return LogCount("Starting measurement") > started; })) << "the test started";
    kill(measure, signal);
    int status = 0;
    waitpid(measure, &status, 0);
    EXPECT_TRUE(Eventually([&] { return !LeftRunning(root); }, std::chrono::seconds(20)));
    EXPECT_TRUE(Eventually([&] { return Result().has_value(); }, std::chrono::seconds(5)));
  }
}

// Nobody answers a dialog in an unattended browser: each is answered at once, the way such a
// browser would, and the page loads on. The log names the kind, never the page's text.
TEST_F(TestEndTest, JavaScriptDialogsAreAnsweredAndThePageLoadsOn) {
  const struct {
    const char* type;
    const char* answer;  // what the page's script got back
    const char* logged;
  } cases[] = {
      {"alert", "alert=undefined", "JavaScript alert dialog accepted"},
      {"confirm", "confirm=false", "JavaScript confirm dialog dismissed"},
      {"prompt", "prompt=null", "JavaScript prompt dialog dismissed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    fs::remove_all(root / "results");
    fs::remove(root / "runtime" / "loadprobe.log");
    TestSite site;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(RunTest(site.HttpUrl(std::string("/dialog/") + c.type)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(kTimeoutSeconds)) << "not at the time-out";
    EXPECT_EQ(Result(), 0u);
    const auto pages = Pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].at("Error Code"), "0");
    size_t answers = 0;
    for (const auto& request : site.Requests()) answers += request.target.find(c.answer) != std::string::npos;
    EXPECT_EQ(answers, 1u) << "the page went on with the answer " << c.answer;
    EXPECT_EQ(LogCount(c.logged), 1u);
    EXPECT_EQ(LogCount("7316"), 0u) << "the dialog's text stays out of the log";
  }
}

}  // namespace
