#include "platform/named_event.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

namespace platform {
namespace {

class NamedEventTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& name : created) NamedEvent::Remove(name);
  }
  // Names of their own per process, so parallel test runs never meet.
  std::string Name(const std::string& base) {
    created.push_back(base + "-" + std::to_string(getpid()));
    return created.back();
  }
  std::vector<std::string> created;
};

TEST_F(NamedEventTest, OpenExistingOfAMissingNameReturnsNull) {
  EXPECT_EQ(NamedEvent::OpenExisting(Name("loadprobe-test-missing")), nullptr);
  EXPECT_EQ(NamedEvent::OpenExisting(""), nullptr);
}

TEST_F(NamedEventTest, SignalReachesTheOtherHandle) {
  const std::string names[] = {Name("loadprobe-test-plain"), Name("Global\\loadprobe-test-heartbeat"),
                               Name("a/b\\c/loadprobe-test")};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto created = NamedEvent::Create(name);
    ASSERT_NE(created, nullptr);
    auto opened = NamedEvent::OpenExisting(name);
    ASSERT_NE(opened, nullptr);
    EXPECT_FALSE(created->Wait(0));
    opened->Signal();
    EXPECT_TRUE(created->Wait(1000));
    EXPECT_FALSE(created->Wait(20));  // the wait took the signal
  }
}

TEST_F(NamedEventTest, SignalsThatNobodyWaitedForDoNotPileUp) {
  auto event = NamedEvent::Create(Name("loadprobe-test-repeat"));
  ASSERT_NE(event, nullptr);
  event->Signal();
  event->Signal();
  event->Signal();
  EXPECT_TRUE(event->Wait(0));
  EXPECT_FALSE(event->Wait(0));
}

TEST_F(NamedEventTest, WaitTimesOutAfterItsTime) {
  auto event = NamedEvent::Create(Name("loadprobe-test-timeout"));
  ASSERT_NE(event, nullptr);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(event->Wait(100));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(95));
  EXPECT_LT(waited, std::chrono::seconds(2));
}

TEST_F(NamedEventTest, SignalFromAnotherProcess) {
  std::string name = Name("Global\\loadprobe-test-process");
  auto event = NamedEvent::Create(name);
  ASSERT_NE(event, nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto opened = NamedEvent::OpenExisting(name);
    if (!opened) _exit(1);
    opened->Signal();
    _exit(0);
  }
  EXPECT_TRUE(event->Wait(5000));
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(NamedEventTest, RemovedEventCannotBeOpened) {
  std::string name = Name("loadprobe-test-removed");
  ASSERT_NE(NamedEvent::Create(name), nullptr);
  NamedEvent::Remove(name);
  EXPECT_EQ(NamedEvent::OpenExisting(name), nullptr);
}

}  // namespace
}  // namespace platform
