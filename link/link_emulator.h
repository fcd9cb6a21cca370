#pragma once
// One direction of an emulated link, as pure logic driven by the instants it is given
// (CLOCK_MONOTONIC nanoseconds): a packet is lost with the given share (a seeded
// generator), waits in a bounded queue for the bottleneck, is sent at the direction's rate,
// and comes out half a round trip later.
//
// The bottleneck is a token bucket in bytes that fills at the rate and holds one packet:
// a packet leaves once the bytes before it have been sent, so the rate holds over any
// span, with no burst above it. The queue holds what waits to be sent: a packet that
// would make it hold more than its bound in bytes is dropped at the tail, as a router's
// queue drops it.
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <vector>

namespace connectivity {

struct DirectionFigures {
  uint32_t kbps = 0;  // 0: not limited
  int64_t delayNs = 0;
  double lossPercent = 0;
  // Bytes that may wait for the bottleneck.
  int64_t queueBytes = 0;
  uint64_t seed = 0;
};

// The queue a direction gets: its bandwidth-delay product, at least 64 full-size packets,
// so that TCP can fill the link without the queue being the limit at small figures.
int64_t QueueBoundFor(uint32_t kbps, uint32_t rttMs);

struct DirectionCounts {
  uint64_t packetsIn = 0;
  uint64_t lost = 0;
  uint64_t queueDrops = 0;
  uint64_t packetsOut = 0;
  uint64_t bytesOut = 0;
};

// Not thread-safe: one emulator thread owns it.
class LinkDirection {
 public:
  explicit LinkDirection(const DirectionFigures& figures);

  // A packet that arrived at `now`; false when it was dropped (lost or queue full).
  bool Offer(std::vector<uint8_t> packet, int64_t now);
  // When the earliest waiting packet comes out; nullopt when none waits.
  std::optional<int64_t> NextRelease() const;
  // Appends the packets due at `now` to `out`, oldest first.
  void TakeDue(int64_t now, std::vector<std::vector<uint8_t>>& out);

  const DirectionCounts& Counts() const { return counts_; }

 private:
  struct InFlight {
    int64_t releaseAt;
    std::vector<uint8_t> bytes;
  };

  // Nanoseconds the bottleneck takes to send `bytes`, carrying the rounding over.
  int64_t SendingTime(size_t bytes);

  DirectionFigures figures_;
  std::mt19937_64 random_;
  std::bernoulli_distribution lose_;
  // When the bottleneck has sent every packet given to it so far.
  int64_t linkFreeAt_ = 0;
  // Bit-nanoseconds not yet counted in a sending time (the remainder of its division).
  int64_t carry_ = 0;
  std::deque<InFlight> inFlight_;
  DirectionCounts counts_;
};

}  // namespace connectivity
