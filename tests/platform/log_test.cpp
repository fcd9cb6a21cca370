#include "platform/log.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/platform/test_folders.h"

namespace platform {
namespace {

using ::testing::HasSubstr;

// The log file is opened once per process, so the folders exist before the first line.
TestFolders folders;

std::string LogFileContent() {
  std::ifstream in(folders.runtime + "/loadprobe.log");
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(LogTest, LinesGoToThePrivateRuntimeFolder) {
  Log("[Veltrane] * formatted %d %s\n", 42, "text");
  EXPECT_THAT(LogFileContent(), HasSubstr("[Veltrane] * formatted 42 text\n"));
  struct stat info {};
  ASSERT_EQ(stat(folders.runtime.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((folders.runtime + "/loadprobe.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 077, 0u);
}

TEST(LogTest, APasswordInAUrlNeverReachesTheFile) {
  Log("[Veltrane] - Navigating to '%s'\n", "http://user:pw-in-url-7316@127.0.0.1:8080/a");
  LogText("[Veltrane] - Url https://u:pw-in-url-7316@host.test/b\n");
  const std::string content = LogFileContent();
  EXPECT_THAT(content, HasSubstr("[Veltrane] - Navigating to 'http://127.0.0.1:8080/a'\n"));
  EXPECT_THAT(content, HasSubstr("[Veltrane] - Url https://host.test/b\n"));
  EXPECT_EQ(content.find("pw-in-url-7316"), std::string::npos);
}

TEST(LogTest, LinesFromManyThreadsStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Log("[Veltrane] - thread %d line %d of many words\n", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(LogFileContent());
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("of many words") == std::string::npos) continue;
    EXPECT_EQ(line.rfind("[Veltrane] - thread ", 0), 0u) << line;
    ++count;
  }
  EXPECT_EQ(count, 8 * 200);
}

TEST(LogTest, SinkTakesTheLinesInsteadOfTheFile) {
  std::vector<std::string> captured;
  SetLogSinkForTesting([&](std::string_view line) { captured.emplace_back(line); });
  LogText("[Veltrane] captured only\n");
  SetLogSinkForTesting(nullptr);
  EXPECT_EQ(captured, std::vector<std::string>{"[Veltrane] captured only\n"});
  EXPECT_THAT(LogFileContent(), ::testing::Not(HasSubstr("captured only")));
}

// Standard error of a child process that logs one line with the given LOADPROBE_DEBUG.
std::string StandardErrorOfChild(const char* debug) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    dup2(pipeEnds[1], STDERR_FILENO);
    close(pipeEnds[0]);
    if (debug) {
      setenv("LOADPROBE_DEBUG", debug, 1);
    } else {
      unsetenv("LOADPROBE_DEBUG");
    }
    LogText("[Veltrane] to standard error\n");
    _exit(0);
  }
  close(pipeEnds[1]);
  std::string output;
  char buffer[256];
  for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
    output.append(buffer, static_cast<size_t>(got));
  close(pipeEnds[0]);
  waitpid(child, nullptr, 0);
  return output;
}

TEST(LogTest, StandardErrorOnlyWhenDebugIsSet) {
  EXPECT_EQ(StandardErrorOfChild("1"), "[Veltrane] to standard error\n");
  EXPECT_EQ(StandardErrorOfChild(nullptr), "");
}

TEST(LogTest, RuntimeFolderOthersCanWriteIsNotUsed) {
  std::string shared = folders.root + "/shared";
  std::filesystem::create_directories(shared);
  chmod(shared.c_str(), 0777);
  setenv("LOADPROBE_RUNTIME_DIR", shared.c_str(), 1);
  std::string chosen = RuntimeDirectory();
  setenv("LOADPROBE_RUNTIME_DIR", folders.runtime.c_str(), 1);

  EXPECT_NE(chosen, shared);
  ASSERT_FALSE(chosen.empty());
  struct stat info {};
  ASSERT_EQ(lstat(chosen.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_uid, geteuid());
  EXPECT_EQ(info.st_mode & 077, 0u);
  std::filesystem::remove_all(chosen);
}

}  // namespace
}  // namespace platform
