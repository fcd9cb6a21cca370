#include "platform/machine_lock.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "tests/platform/test_folders.h"

namespace platform {
namespace {

// Tries the lock in a child process; true when the child got it.
bool OtherProcessAcquires(const std::string& name, int timeoutMs) {
  pid_t child = fork();
  if (child == 0) _exit(MachineLock::Acquire(name, timeoutMs) ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class MachineLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSinkForTesting([](std::string_view) {});
  }
  void TearDown() override { SetLogSinkForTesting(nullptr); }
  TestFolders folders;
};

TEST_F(MachineLockTest, ExcludesASecondHolderInAnotherProcess) {
  auto held = MachineLock::Acquire("Global\\interval", 0);
  ASSERT_NE(held, nullptr);
  EXPECT_FALSE(OtherProcessAcquires("Global\\interval", 100));
  EXPECT_TRUE(OtherProcessAcquires("Global\\other", 0));
  held.reset();
  EXPECT_TRUE(OtherProcessAcquires("Global\\interval", 0));
}

TEST_F(MachineLockTest, ExcludesASecondHolderInThisProcess) {
  auto held = MachineLock::Acquire("Global\\interval", 0);
  ASSERT_NE(held, nullptr);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(MachineLock::Acquire("Global\\interval", 100), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));
}

TEST_F(MachineLockTest, HolderThatDiesReleasesTheLock) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto lock = MachineLock::Acquire("Global\\abandoned", 0);
    char byte = lock ? 1 : 0;
    (void)!write(ready[1], &byte, 1);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);
  EXPECT_EQ(MachineLock::Acquire("Global\\abandoned", 50), nullptr);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_NE(MachineLock::Acquire("Global\\abandoned", 1000), nullptr);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(MachineLockTest, NamesStayInsideTheLockFolder) {
  const char* names[] = {"../escape", "../../etc/x", "/abs/path", ".",     "..",
                         "a/b",       "a\\b",        "a_b",       "a%2Fb", "name\nline"};
  std::vector<std::unique_ptr<MachineLock>> held;
  for (const char* name : names) {
    auto lock = MachineLock::Acquire(name, 0);
    // Different names never share a lock file, so all of them can be held at once.
    EXPECT_NE(lock, nullptr) << name;
    held.push_back(std::move(lock));
  }
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folders.locks)) {
    EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    ++files;
  }
  EXPECT_EQ(files, std::size(names));
  size_t outside = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folders.root)) {
    if (entry.path().parent_path() != folders.locks && entry.path() != folders.locks) ++outside;
  }
  EXPECT_EQ(outside, 0u);
}

TEST_F(MachineLockTest, MissingFolderIsCreatedForEveryUser) {
  ASSERT_NE(MachineLock::Acquire("x", 0), nullptr);
  struct stat info {};
  ASSERT_EQ(stat(folders.locks.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 01777u);
}

TEST_F(MachineLockTest, FolderOthersCanWriteWithoutStickyBitIsRefused) {
  std::filesystem::create_directories(folders.locks);
  chmod(folders.locks.c_str(), 0777);
  EXPECT_EQ(MachineLock::Acquire("x", 0), nullptr);
}

TEST_F(MachineLockTest, EmptyOrOverlongNamesAreRefused) {
  EXPECT_EQ(MachineLock::Acquire("", 0), nullptr);
  EXPECT_EQ(MachineLock::Acquire(std::string(300, 'a'), 0), nullptr);
}

}  // namespace
}  // namespace platform
