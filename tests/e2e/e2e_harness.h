// What the end-to-end tests share: a workspace of its own for each test, and the real
// program run in it the way a controller runs it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/registry.h"
#include "test_site.h"

extern char** environ;

namespace e2e_test {

namespace fs = std::filesystem;
using Record = std::map<std::string, std::string>;

inline constexpr char kConfigurationKey[] = "Software\\Talvorline\\QRM";
inline constexpr char kHandOffKey[] = "SOFTWARE\\Talvor\\Orbisk";

inline std::vector<std::string> SplitTabs(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<std::string> fields;
  std::stringstream stream(line);
  std::string field;
  while (std::getline(stream, field, '\t')) fields.push_back(field);
  return fields;
}

// The lines of a record file with a header, as column name -> value maps.
inline std::vector<Record> ReadRecords(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  std::vector<Record> records;
  if (!std::getline(in, line)) return records;
  const std::vector<std::string> names = SplitTabs(line);
  while (std::getline(in, line)) {
    if (line.empty() || line == "\r") continue;
    const std::vector<std::string> values = SplitTabs(line);
    Record record;
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) record[names[i]] = values[i];
    records.push_back(std::move(record));
  }
  return records;
}

// The record files of one run, named after the result base the controller handed over.
inline fs::path PageRecordsOf(const fs::path& resultBase) { return resultBase.string() + "_ORBPG.txt"; }
inline fs::path RequestRecordsOf(const fs::path& resultBase) { return resultBase.string() + "_ORBTR.txt"; }

// A number of a record; the column must be there.
inline int Number(const Record& record, const std::string& column) { return std::stoi(record.at(column)); }

// How many requests the site saw whose target holds `part`.
inline size_t SiteRequestsFor(const loadprobe::test_site::TestSite& site, const std::string& part) {
  size_t count = 0;
  for (const auto& request : site.Requests()) count += request.target.find(part) != std::string::npos;
  return count;
}

// A process still runs whose command line names the folder: the browser and its helpers
// name the profile, the private display names its authority file in the runtime folder.
inline bool LeftRunning(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    // A process may end between the listing and the read, which then fails with ESRCH:
    // the stream insertion turns that into a failed stream where an iterator would throw.
    std::ostringstream text;
    text << cmdline.rdbuf();
    if (text.str().find(folder.string()) != std::string::npos) return true;
  }
  return false;
}

// Starts a program (looked up on PATH when the path names no folder) with its output and
// errors added to `output`; 0 when it could not start.
inline pid_t SpawnWithOutput(std::vector<std::string> arguments, const fs::path& output) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? child : 0;
}

// A loopback port that was free a moment ago.
inline int UnusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A CPU-bound process on one core while it lives: the machine a measurement runs on is
// rarely idle, and the figures must hold anyway.
class BusyCore {
 public:
  BusyCore() {
    child_ = fork();
    if (child_ != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    sched_setaffinity(0, sizeof(one), &one);
    // The barrier keeps the compiler from dropping the loop.
    for (uint64_t spin = 0;; ++spin) asm volatile("" : : "r"(spin));
  }
  ~BusyCore() {
    if (child_ <= 0) return;
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }
  BusyCore(const BusyCore&) = delete;
  BusyCore& operator=(const BusyCore&) = delete;
  bool running() const { return child_ > 0; }

 private:
  pid_t child_ = -1;
};

// Each test gets its own store, runtime folder and profile under `root`, so tests never see
// each other's values, browsers or displays; the folder stays behind when a test fails.
class LoadprobeTest : public ::testing::Test {
 protected:
  // `workspacePrefix` keeps the folders of test programs running side by side apart.
  explicit LoadprobeTest(std::string workspacePrefix) : workspacePrefix_(std::move(workspacePrefix)) {}

  void SetUp() override {
    root = fs::temp_directory_path() / (workspacePrefix_ + "-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "store");
    fs::create_directories(root / "runtime");
    fs::permissions(root / "runtime", fs::perms::owner_all);
    setenv("LOADPROBE_REGISTRY_DIR", (root / "store").c_str(), 1);
    setenv("LOADPROBE_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    setenv("LOADPROBE_PROFILE_DIR", (root / "profile").c_str(), 1);
    unsetenv("DISPLAY");  // always the program's own display
    platform::RegistryKey::Create(platform::RegRoot::LocalMachine, kHandOffKey)->WriteDword("Include Header", 1);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(root);
  }

  static platform::RegistryKey Configuration() {
    return *platform::RegistryKey::Create(platform::RegRoot::CurrentUser, kConfigurationKey);
  }
  static platform::RegistryKey HandOff() {
    return *platform::RegistryKey::Create(platform::RegRoot::CurrentUser, kHandOffKey);
  }

  // Writes what every controller writes for one test of `url`; a test adds its own values
  // before it starts the program.
  void WriteHandOff(const std::string& url, uint32_t cached, uint32_t timeoutSeconds) {
    const platform::RegistryKey configuration = Configuration();
    configuration.WriteString("OrbiskLog", ResultBase().string());
    configuration.WriteDword("Cached", cached);
    const platform::RegistryKey handOff = HandOff();
    handOff.WriteDword("Timeout", timeoutSeconds);
    handOff.DeleteValue("Result");
    handOff.WriteString("url", url);
  }

  pid_t Start() {
    char* const arguments[] = {const_cast<char*>(LOADPROBE_PATH), nullptr};
    pid_t child = 0;
    EXPECT_EQ(posix_spawn(&child, LOADPROBE_PATH, nullptr, nullptr, arguments, environ), 0);
    return child;
  }

  // Waits for the program to end by itself; kills it after the bound.
  int WaitExit(pid_t child, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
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

  std::optional<uint32_t> HandOffValue(const std::string& name) const {
    uint32_t value = 0;
    auto key = platform::RegistryKey::Open(platform::RegRoot::CurrentUser, kHandOffKey);
    if (key && key->ReadDword(name, value)) return value;
    return std::nullopt;
  }
  std::optional<uint32_t> Result() const { return HandOffValue("Result"); }

  // How many lines of the program's log hold `text`.
  size_t LogCount(const std::string& text) const {
    std::ifstream log(root / "runtime" / "loadprobe.log");
    size_t count = 0;
    for (std::string line; std::getline(log, line);) count += line.find(text) != std::string::npos;
    return count;
  }

  // Where the program writes its result files; a fixture with several runs per test gives
  // each run its own.
  virtual fs::path ResultBase() const { return root / "results" / "1_"; }
  std::vector<Record> Pages() const { return ReadRecords(PageRecordsOf(ResultBase())); }
  std::vector<Record> Requests() const { return ReadRecords(RequestRecordsOf(ResultBase())); }
  // The request records by their URL (path and query), each once.
  std::map<std::string, Record> RequestsByUrl() const {
    std::map<std::string, Record> byUrl;
    for (const Record& request : Requests()) {
      EXPECT_TRUE(byUrl.emplace(request.at("URL"), request).second) << "twice: " << request.at("URL");
    }
    return byUrl;
  }

  fs::path root;

 private:
  std::string workspacePrefix_;
};

}  // namespace e2e_test
