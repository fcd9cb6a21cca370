// A child's process group, ended: every member is gone once the wait says so, the
// children it started included.
#include "browser/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

namespace browser {
namespace {

TEST(ChildProcessTest, AKilledGroupIsGoneWhenTheWaitSaysSo) {
  ChildProcess child;
  ChildSpec spec;
  // The shell and two children of its own in its group.
  spec.argv = {"/bin/sh", "-c", "sleep 60 & sleep 60 & wait"};
  spec.environment = ChildProcess::EnvironmentWith({});
  std::string error;
  ASSERT_TRUE(child.Start(spec, nullptr, error)) << error;
  EXPECT_FALSE(child.WaitGroupGone(std::chrono::milliseconds(200))) << "the group runs";
  child.SignalGroup(SIGKILL);
  EXPECT_TRUE(child.WaitGroupGone(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace browser
