// Nothing a measured page plays reaches the machine's sound server, while the page's audio
// calls succeed and it reads back the volumes it set. A private PulseAudio server with a
// null sink stands in for the machine's; recording the sink's monitor tells what reached it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"
#include "test_site.h"

namespace {

namespace fs = std::filesystem;
using e2e_test::LeftRunning;
using loadprobe::test_site::TestSite;

constexpr uint32_t kTimeoutSeconds = 30;
constexpr auto kBound = std::chrono::seconds(kTimeoutSeconds + 10);
constexpr char kSink[] = "loadprobe_probe";
// The page plays this long before its load ends, long enough to be recorded.
constexpr char kAudioPage[] = "/audio?ms=10000";

template <typename Condition>
bool Eventually(Condition condition, std::chrono::seconds bound = kBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Starts a program found on the PATH in a process group of its own, its output to `output`
// and its messages to `messages`.
pid_t Spawn(std::vector<std::string> words, const fs::path& output, const fs::path& messages) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, messages.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t child = 0;
  EXPECT_EQ(posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), environ), 0) << words[0];
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return child;
}

void EndGroup(pid_t leader) {
  if (leader <= 0) return;
  kill(-leader, SIGKILL);
  waitpid(leader, nullptr, 0);
}

class AudioTest : public e2e_test::LoadprobeTest {
 protected:
  AudioTest() : LoadprobeTest("loadprobe-audio") {}

  void SetUp() override {
    LoadprobeTest::SetUp();
    // Beside the test's folder: the server's command line names it, and nothing of the
    // program may be left running in the test's folder.
    folder_ = root.parent_path() / ("pulse-" + root.filename().string());
    const fs::path& folder = folder_;
    fs::remove_all(folder);
    fs::create_directories(folder / "home");
    fs::create_directories(folder / "runtime");
    fs::permissions(folder / "runtime", fs::perms::owner_all);
    server_ = "unix:" + (folder / "native").string();
    // The server keeps its state in the folder, never in the user's.
    setenv("HOME", (folder / "home").c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (folder / "runtime").c_str(), 1);
    pulse_ = Spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-L",
                    "module-native-protocol-unix auth-anonymous=1 socket=" + (folder / "native").string(), "-L",
                    std::string("module-null-sink sink_name=") + kSink},
                   folder / "pulseaudio.log", folder / "pulseaudio.log");
    // Every browser of this test plays to it.
    setenv("PULSE_SERVER", server_.c_str(), 1);
    ASSERT_TRUE(Eventually(
        [&] {
          return Run({"pactl", "--server=" + server_, "info"}) == 0;
        },
        std::chrono::seconds(20)))
        << "the private sound server did not start";
  }
  void TearDown() override {
    EndGroup(pulse_);
    unsetenv("PULSE_SERVER");
    unsetenv("PULSE_RUNTIME_PATH");
    if (!HasFailure()) fs::remove_all(folder_);
    LoadprobeTest::TearDown();
  }

  int Run(std::vector<std::string> words) {
    const pid_t child = Spawn(std::move(words), folder_ / "command.log", folder_ / "command.log");
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The loudest of one second of samples (16-bit) that reached the sink, or -1 when no
  // second could be recorded.
  int LoudestSampleOfOneSecond() {
    constexpr size_t kOneSecond = 8000 * 2;
    const fs::path recording = folder_ / "recording.raw";
    const pid_t recorder = Spawn({"parecord", "--server=" + server_, "--device=" + std::string(kSink) + ".monitor",
                                  "--raw", "--format=s16le", "--channels=1", "--rate=8000"},
                                 recording, folder_ / "parecord.log");
    const bool recorded = Eventually([&] { return fs::exists(recording) && fs::file_size(recording) >= kOneSecond; },
                                     std::chrono::seconds(20));
    EndGroup(recorder);
    if (!recorded) return -1;
    std::ifstream in(recording, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes.resize(kOneSecond);
    int loudest = 0;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      const auto sample =
          static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8));
      loudest = std::max(loudest, std::abs(static_cast<int>(sample)));
    }
    return loudest;
  }

  // What the page reported once it played: "audio=<state>&gain=..&volume=..".
  static std::string PageReport(const TestSite& site) {
    for (const auto& request : site.Requests()) {
      const auto at = request.target.find("audio=");
      if (at != std::string::npos) return request.target.substr(at);
    }
    return {};
  }

  fs::path folder_;
  std::string server_;
  pid_t pulse_ = 0;
};

TEST_F(AudioTest, APageThatPlaysIsSilentAndReadsBackItsVolumes) {
  TestSite site;
  WriteHandOff(site.HttpUrl(kAudioPage), 0, kTimeoutSeconds);
  const pid_t program = Start();
  ASSERT_TRUE(Eventually([&] { return !PageReport(site).empty(); })) << "the page played";
  EXPECT_EQ(PageReport(site), "audio=running&gain=0.30&volume=0.30");
  EXPECT_EQ(LoudestSampleOfOneSecond(), 0) << "only silence reached the sound server";
  EXPECT_EQ(WaitExit(program, kBound), 0);
  EXPECT_EQ(Result(), 0u);
  EXPECT_FALSE(LeftRunning(root));
}

// The check above can fail: the same page in the same browser without muting is heard.
TEST_F(AudioTest, TheSamePageInABrowserThatIsNotMutedIsHeard) {
  TestSite site;
  std::vector<std::string> words = {"chromium", "--headless=new", "--autoplay-policy=no-user-gesture-required",
                                    "--user-data-dir=" + (root / "unmuted-profile").string(), site.HttpUrl(kAudioPage)};
  if (geteuid() == 0) words.insert(words.begin() + 1, "--no-sandbox");
  const pid_t browser = Spawn(words, root / "chromium.log", root / "chromium.log");
  const bool played = Eventually([&] { return !PageReport(site).empty(); });
  const int loudest = played ? LoudestSampleOfOneSecond() : -1;
  EndGroup(browser);
  ASSERT_TRUE(played) << "the page played";
  EXPECT_GT(loudest, 1000);
}

}  // namespace
