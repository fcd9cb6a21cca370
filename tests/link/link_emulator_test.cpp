// One direction of the emulated link under a fake clock: the delay is exact, the rate
// holds over time, a full queue drops, and loss takes its share.
#include "link/link_emulator.h"

#include <gtest/gtest.h>

namespace connectivity {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1000 * kMs;

std::vector<uint8_t> PacketOf(size_t bytes, uint8_t mark = 0) { return std::vector<uint8_t>(bytes, mark); }

// Runs the direction's clock to `until`, stepping to each release, and returns the
// instant each packet came out.
std::vector<int64_t> ReleasesUntil(LinkDirection& direction, int64_t until) {
  std::vector<int64_t> releases;
  std::vector<std::vector<uint8_t>> out;
  while (auto next = direction.NextRelease()) {
    if (*next > until) break;
    out.clear();
    direction.TakeDue(*next, out);
    releases.insert(releases.end(), out.size(), *next);
  }
  return releases;
}

TEST(LinkDirection, DelayIsExactWithoutARate) {
  LinkDirection direction({.delayNs = 75 * kMs, .queueBytes = 1 << 20});
  const int64_t start = 5 * kSecond + 123;
  ASSERT_TRUE(direction.Offer(PacketOf(60, 1), start));
  ASSERT_TRUE(direction.Offer(PacketOf(60, 2), start + 10 * kMs));
  EXPECT_EQ(direction.NextRelease(), start + 75 * kMs);
  std::vector<std::vector<uint8_t>> out;
  direction.TakeDue(start + 75 * kMs - 1, out);
  EXPECT_TRUE(out.empty());
  direction.TakeDue(start + 85 * kMs, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0][0], 1);  // in order
  EXPECT_EQ(out[1][0], 2);
  EXPECT_FALSE(direction.NextRelease());
}

TEST(LinkDirection, RateHoldsOverTime) {
  // 1600 kbit/s: a 1500-byte packet takes 7.5 ms to send.
  LinkDirection direction({.kbps = 1600, .delayNs = 150 * kMs, .queueBytes = 1 << 30});
  const int64_t start = kSecond;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(direction.Offer(PacketOf(1500), start));
  const std::vector<int64_t> releases = ReleasesUntil(direction, start + 100 * kSecond);
  ASSERT_EQ(releases.size(), 1000u);
  EXPECT_EQ(releases.front(), start + 7'500'000 + 150 * kMs);
  // 1.5 MB at 200,000 bytes a second: 7.5 s, to the nanosecond.
  EXPECT_EQ(releases.back(), start + 7'500 * kMs + 150 * kMs);
  // Over any second, no more than the rate (and a packet).
  for (size_t i = 0; i + 134 < releases.size(); ++i) EXPECT_GE(releases[i + 134] - releases[i], kSecond);
}

TEST(LinkDirection, SendingTimesCarryTheirRemainder) {
  // 3 kbit/s: 1 byte takes 2,666,666.67 ns; a thousand bytes one at a time take the same
  // as the rate says for the whole, not a thousand roundings down.
  LinkDirection direction({.kbps = 3, .queueBytes = 1 << 20});
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(direction.Offer(PacketOf(1), 0));
  const std::vector<int64_t> releases = ReleasesUntil(direction, 100 * kSecond);
  ASSERT_EQ(releases.size(), 1000u);
  EXPECT_EQ(releases.back(), 8'000'000'000 / 3);
}

TEST(LinkDirection, AnIdleLinkStartsAfresh) {
  LinkDirection direction({.kbps = 8000, .queueBytes = 1 << 20});  // 1 byte a microsecond
  ASSERT_TRUE(direction.Offer(PacketOf(1000), 0));
  ASSERT_TRUE(direction.Offer(PacketOf(1000), 5 * kMs));
  EXPECT_EQ(ReleasesUntil(direction, kSecond), (std::vector<int64_t>{kMs, 6 * kMs}));
}

TEST(LinkDirection, AFullQueueDropsAtTheTail) {
  // 8 packets of 1000 bytes may wait; the ninth finds the queue full until one has gone.
  LinkDirection direction({.kbps = 8000, .queueBytes = 8000});
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(direction.Offer(PacketOf(1000), 0)) << i;
  EXPECT_FALSE(direction.Offer(PacketOf(1000), 0));
  EXPECT_FALSE(direction.Offer(PacketOf(1000), kMs - 1));
  EXPECT_TRUE(direction.Offer(PacketOf(1000), kMs));
  EXPECT_EQ(direction.Counts().queueDrops, 2u);
  EXPECT_EQ(ReleasesUntil(direction, kSecond).size(), 9u);
  EXPECT_EQ(direction.Counts().bytesOut, 9000u);
}

TEST(LinkDirection, LossTakesItsShareFromASeededGenerator) {
  const struct {
    double percent;
    uint64_t lowest, highest;  // of 20,000 packets
  } cases[] = {{0, 0, 0}, {2, 330, 470}, {50, 9700, 10300}, {100, 20000, 20000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.percent);
    auto lostOf = [&](uint64_t seed) {
      LinkDirection direction({.lossPercent = c.percent, .queueBytes = 1 << 30, .seed = seed});
      for (int i = 0; i < 20000; ++i) direction.Offer(PacketOf(1), i);
      EXPECT_EQ(direction.Counts().lost + ReleasesUntil(direction, kSecond).size(), 20000u);
      return direction.Counts().lost;
    };
    const uint64_t lost = lostOf(7);
    EXPECT_GE(lost, c.lowest);
    EXPECT_LE(lost, c.highest);
    EXPECT_EQ(lostOf(7), lost);  // the same seed loses the same packets
  }
}

TEST(QueueBoundFor, BandwidthDelayProductOrSixtyFourPackets) {
  EXPECT_EQ(QueueBoundFor(1600, 300), 64 * 1500);
  EXPECT_EQ(QueueBoundFor(20000, 4), 64 * 1500);
  EXPECT_EQ(QueueBoundFor(100000, 400), 5'000'000);
  EXPECT_EQ(QueueBoundFor(0, 0), 64 * 1500);
}

}  // namespace
}  // namespace connectivity
