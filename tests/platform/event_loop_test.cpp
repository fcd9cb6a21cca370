/*
 * Tests the event loop's threading, ordering, timer and error-handling rules. Tasks go in through
 * Post, which queues, or Send, which waits until the task has run. Timers are keyed by an integer
 * id. Run processes work until Quit. LoopThread runs a loop on a separate thread so other threads
 * can Send to it, and it quits and joins when the test ends. Several tests check order: queued
 * posts run before due timers, and a Send made on the loop thread runs inline.
 */
#include "platform/event_loop.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the loop on a thread of its own and quits it when the test ends.
class LoopThread {
 public:
  // loop is declared before thread_, so it is fully constructed before the thread starts running
  // it.
  LoopThread() : thread_([this] { loop.Run(); }) {}
  // Quit must come before join, or join would wait forever on a loop that never returns from Run.
  ~LoopThread() {
    loop.Quit();
    thread_.join();
  }
  EventLoop loop;

 private:
  std::thread thread_;
};

TEST(EventLoopTest, PostedTasksRunInOrderOnTheLoopThread) {
  EventLoop loop;
  std::vector<int> order;
  bool onLoopThread = true;
  for (int i = 0; i < 5; ++i) {
    loop.Post([&, i] {
      order.push_back(i);
      onLoopThread = onLoopThread && loop.OnLoopThread();
    });
  }
  loop.Post([&] { loop.Quit(); });
  loop.Run();
  EXPECT_THAT(order, ElementsAre(0, 1, 2, 3, 4));
  EXPECT_TRUE(onLoopThread);
  EXPECT_FALSE(loop.OnLoopThread());
}

// A Quit made before Run makes Run return without running tasks already posted.
TEST(EventLoopTest, RunReturnsAtOnceWhenQuitCameFirst) {
  EventLoop loop;
  bool ran = false;
  loop.Quit();
  loop.Post([&] { ran = true; });
  loop.Run();
  EXPECT_FALSE(ran);
}

TEST(EventLoopTest, SendFromAnotherThreadWaitsForTheTask) {
  LoopThread runner;
  for (int i = 0; i < 20; ++i) {
    bool ranOnLoopThread = false;
    int result = 0;
    // Send blocks until the task has run on the loop thread, so the locals can be read right after
    // the call without a race.
    runner.loop.Send([&] {
      std::this_thread::sleep_for(1ms);
      ranOnLoopThread = runner.loop.OnLoopThread();
      result = i;
    });
    EXPECT_TRUE(ranOnLoopThread);
    EXPECT_EQ(result, i);
  }
}

TEST(EventLoopTest, SendOnTheLoopThreadRunsBeforeQueuedTasks) {
  EventLoop loop;
  std::vector<std::string> order;
  loop.Post([&] {
    loop.Post([&] {
      order.push_back("posted");
      loop.Quit();
    });
    // Called on the loop thread, Send runs its task at once instead of queueing it behind the task
    // posted just before.
    loop.Send([&] { order.push_back("sent"); });
    order.push_back("after send");
  });
  loop.Run();
  EXPECT_THAT(order, ElementsAre("sent", "after send", "posted"));
}

// A Send queued after the loop has quit must still return, not wait for a task that will never
// run.
TEST(EventLoopTest, SendReturnsWhenTheLoopEndsFirst) {
  EventLoop loop;
  loop.Post([&] { loop.Quit(); });
  std::atomic<bool> senderBack = false;
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);  // usually queued while the loop quits
    loop.Send([] {});
    senderBack = true;
  });
  loop.Run();
  sender.join();
  EXPECT_TRUE(senderBack);
}

TEST(EventLoopTest, TimerRepeatsUntilStopped) {
  LoopThread runner;
  std::atomic<int> ticks = 0;
  std::promise<void> third;
  runner.loop.StartTimer(88888, 5, [&] {
    if (++ticks == 3) {
      // Stopping the timer from inside its own handler must prevent any further ticks. The 50 ms
      // sleep below gives a fourth tick time to show up.
      runner.loop.StopTimer(88888);
      third.set_value();
    }
  });
  EXPECT_TRUE(runner.loop.TimerRunning(88888));
  ASSERT_EQ(third.get_future().wait_for(5s), std::future_status::ready);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(runner.loop.TimerRunning(88888));
}

TEST(EventLoopTest, RestartReplacesHandlerAndInterval) {
  LoopThread runner;
  std::atomic<int> oldTicks = 0, newTicks = 0;
  // Both starts happen inside one task on the loop thread, so the second StartTimer with the same
  // id replaces the first before the first can fire.
  runner.loop.Send([&] {
    runner.loop.StartTimer(1, 10'000, [&] { ++oldTicks; });
    runner.loop.StartTimer(1, 5, [&] { ++newTicks; });
  });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (newTicks < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_GE(newTicks, 3);
  EXPECT_EQ(oldTicks, 0);
}

TEST(EventLoopTest, TimersKeepTheirOwnIntervals) {
  LoopThread runner;
  std::atomic<int> fast = 0, slow = 0;
  runner.loop.StartTimer(1, 5, [&] { ++fast; });
  runner.loop.StartTimer(2, 60'000, [&] { ++slow; });
  // A busy machine may hold the loop's thread up: wait for the fast timer, well within the
  // slow one's interval.
  for (int waited = 0; fast < 3 && waited < 10'000; waited += 5) std::this_thread::sleep_for(5ms);
  EXPECT_GE(fast, 3);
  EXPECT_EQ(slow, 0);
}

TEST(EventLoopTest, ThrowingHandlerIsLoggedAndTheLoopGoesOn) {
  std::vector<std::string> lines;
  SetLogSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
  EventLoop loop;
  bool after = false;
  int timerTicks = 0;
  loop.Post([] { throw std::runtime_error("handler broke"); });
  loop.Post([] { throw 42; });
  // The timer throws on each tick. On its second tick it posts a task that quits the loop, and
  // because posted tasks run before due timers, there is no third tick. That leaves four log
  // lines: two from the posted tasks and two from the timer.
  loop.StartTimer(2, 1, [&] {
    if (++timerTicks == 2) {
      loop.Post([&] {
        after = true;
        loop.Quit();
      });
    }
    throw std::logic_error("timer broke");
  });
  loop.Run();
  SetLogSinkForTesting(nullptr);
  EXPECT_TRUE(after);
  EXPECT_EQ(timerTicks, 2);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr("handler broke"));
  // Every logged line must begin with the fixed prefix.
  for (const std::string& line : lines) EXPECT_EQ(line.rfind("[VeltraneExe]", 0), 0u) << line;
}

TEST(EventLoopTest, PostedTasksRunBeforeDueTimers) {
  EventLoop loop;
  std::vector<std::string> order;
  loop.StartTimer(1, 1, [&] {
    order.push_back("timer");
    loop.Quit();
  });
  // The timer is already due when Run starts, yet the posted task must still run first.
  std::this_thread::sleep_for(5ms);  // the timer is due before the loop starts
  loop.Post([&] { order.push_back("posted"); });
  loop.Run();
  EXPECT_THAT(order, ElementsAre("posted", "timer"));
}

}  // namespace
}  // namespace platform
