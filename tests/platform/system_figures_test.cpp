/*
 * Checks the system figure readers against load the test causes itself: processor times around a
 * 300 ms busy spin, the process working set around touching a 64 MiB block, and TCP segment
 * counters around loopback traffic. Each test reads a figure, does work, reads again and compares
 * with lower bounds rather than exact values, because other work on the machine moves the same
 * counters.
 */
#include "platform/system_figures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(SystemFiguresTest, ProcessorTimesGrowWhileTheProcessorWorks) {
  CpuTimes before;
  ASSERT_TRUE(ReadCpuTimes(before));
  EXPECT_GT(before.idle, 0u);
  // Because kernel time includes idle time, subtracting idle once from kernel plus user leaves
  // kernel busy time plus user time.
  EXPECT_GE(before.kernel, before.idle);  // kernel time includes idle time
  EXPECT_GT(before.user, 0u);

  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  // The volatile counter keeps the loop from being optimised away, so the thread really keeps a
  // processor busy until the deadline.
  volatile uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;

  CpuTimes after;
  ASSERT_TRUE(ReadCpuTimes(after));
  uint64_t totalBefore = before.kernel + before.user, totalAfter = after.kernel + after.user;
  // Busy time is the growth of non-idle time: (kernel + user − idle) after, minus the same before.
  uint64_t busy = (totalAfter - after.idle) - (totalBefore - before.idle);
  // 300 ms of spinning is 3,000,000 units of 100 ns; allow for tick granularity.
  EXPECT_GE(busy, 2'000'000u);
  // Total growth also counts idle time, so it can never be smaller than the busy part.
  EXPECT_GE(totalAfter - totalBefore, busy);
}

TEST(SystemFiguresTest, WorkingSetFollowsTouchedMemory) {
  uint64_t physical = PhysicalMemoryBytes();
  EXPECT_GT(physical, 64ull << 20);
  uint64_t before = ProcessWorkingSetBytes();
  EXPECT_GT(before, 1ull << 20);
  EXPECT_LT(before, physical);

  // 64 << 20 is 64 MiB, and memset writes every page so each one has to become resident.
  std::vector<char> block(64 << 20);
  memset(block.data(), 1, block.size());
  // The block is never read: without this, clang may drop it and its writes.
  asm volatile("" : : "r"(block.data()) : "memory");
  // Only 48 of the 64 MiB must show up, which leaves 16 MiB of slack for how the system counts
  // resident pages.
  EXPECT_GE(ProcessWorkingSetBytes(), before + (48ull << 20));
}

TEST(SystemFiguresTest, TcpSegmentsSentCountLoopbackTraffic) {
  TcpSegments before;
  ASSERT_TRUE(ReadTcpSegments(before));

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address has port 0, so bind picks a free port, and getsockname below writes it back
  // into address for connect.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int server = accept(listener, nullptr, nullptr);
  // Each byte is received before the next is sent, so every byte has left the client and the sent
  // count should rise by at least 20, plus the handshake segments.
  for (int i = 0; i < 20; ++i) {
    char byte = 'x';
    ASSERT_EQ(send(client, &byte, 1, 0), 1);
    ASSERT_EQ(recv(server, &byte, 1, 0), 1);
  }
  close(server);
  close(client);
  close(listener);

  TcpSegments after;
  ASSERT_TRUE(ReadTcpSegments(after));
  EXPECT_GE(after.sent, before.sent + 20);
  // Retransmissions are not caused on purpose, so the only check is that the counter never goes
  // down.
  EXPECT_GE(after.retransmitted, before.retransmitted);
}

}  // namespace
}  // namespace platform
