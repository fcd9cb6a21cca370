/*
 * Tests WorkQueue: posted tasks run in post order on a thread other than the caller's, PostIfIdle
 * accepts a task only when nothing is running or waiting, a throwing task does not stop later
 * ones, and destruction finishes the running task but drops queued ones. ThreadGate holds a task
 * inside its body, so the test can probe the queue while that task is in hand.
 */
#include "platform/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/thread_gate.h"

namespace platform {
namespace {

TEST(WorkQueueTest, TasksRunInOrderOffTheCallersThread) {
  WorkQueue queue;
  std::vector<int> order;
  std::atomic<bool> onCaller{false};
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < 5; ++i) {
    queue.Post([&, i] {
      order.push_back(i);
      if (std::this_thread::get_id() == caller) onCaller = true;
    });
  }
  // The tasks write order from the worker thread, so order may only be read after WaitIdle.
  queue.WaitIdle();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(onCaller);
}

TEST(WorkQueueTest, AnOfferedTaskIsDroppedWhileWorkIsInHandOrWaiting) {
  WorkQueue queue;
  test_support::ThreadGate gate;
  int ran = 0;
  ASSERT_TRUE(queue.PostIfIdle([&] {
    gate.Wait();
    ++ran;
  }));
  // WaitEntered makes sure the first task is really running before the queue is probed, so the
  // refusal is not caused by a task that is merely waiting.
  gate.WaitEntered();
  EXPECT_FALSE(queue.PostIfIdle([&] { ran += 100; })) << "a task runs";
  queue.Post([&] { ++ran; });
  EXPECT_FALSE(queue.PostIfIdle([&] { ran += 100; })) << "a task waits";
  gate.Open();
  queue.WaitIdle();
  EXPECT_EQ(ran, 2);
  EXPECT_TRUE(queue.PostIfIdle([&] { ++ran; })) << "idle again";
  queue.WaitIdle();
  EXPECT_EQ(ran, 3);
}

TEST(WorkQueueTest, AFailingTaskDoesNotStopTheQueue) {
  WorkQueue queue;
  bool after = false;
  queue.Post([] { throw std::runtime_error("broken"); });
  queue.Post([&] { after = true; });
  queue.WaitIdle();
  EXPECT_TRUE(after);
}

TEST(WorkQueueTest, DestroyingFinishesTheTaskInHandAndDropsTheRest) {
  test_support::ThreadGate gate;
  std::atomic<int> ran{0};
  std::thread opener;
  {
    WorkQueue queue;
    queue.Post([&] {
      gate.Wait();
      ++ran;
    });
    queue.Post([&] { ran += 100; });
    gate.WaitEntered();
    // The gate opens 20 ms later from another thread, so the queue's destructor at the closing
    // brace is already blocked on the running task when it is released.
    opener = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      gate.Open();
    });
  }
  opener.join();
  // A result of 1 rather than 101 shows that the queued task was dropped and not run.
  EXPECT_EQ(ran, 1);
  WorkQueue unused;  // never started: nothing to join
}

}  // namespace
}  // namespace platform
