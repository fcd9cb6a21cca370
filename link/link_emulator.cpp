/*
 * Emulates one direction of a network link: each packet offered is either lost at random, dropped
 * when the bottleneck queue would overflow, or scheduled for release after its serialization time
 * plus a fixed delay. Offer appends to a FIFO, NextRelease reports its head, and TakeDue drains
 * entries whose release time has passed.
 */
#include "link/link_emulator.h"

#include <algorithm>
#include <utility>

namespace connectivity {
namespace {

constexpr int64_t kFullPacketBytes = 1500;
constexpr int64_t kLeastQueuePackets = 64;
constexpr int64_t kNsPerSecond = 1'000'000'000;

}  // namespace

// Bandwidth-delay product in bytes, never below 64 full packets; for example 10000 kbps and 50 ms
// give 62500 bytes, so 96000 is returned.
int64_t QueueBoundFor(uint32_t kbps, uint32_t rttMs) {
  const int64_t bandwidthDelay = static_cast<int64_t>(kbps) * 1000 / 8 * rttMs / 1000;
  return std::max(bandwidthDelay, kLeastQueuePackets * kFullPacketBytes);
}

LinkDirection::LinkDirection(const DirectionFigures& figures)
    : figures_(figures), random_(figures.seed), lose_(std::clamp(figures.lossPercent, 0.0, 100.0) / 100.0) {}

int64_t LinkDirection::SendingTime(size_t bytes) {
  // bits * 1e9 / (kbps * 1000) nanoseconds, exact over many packets.
  const int64_t bitNs = static_cast<int64_t>(bytes) * 8 * 1'000'000 + carry_;
  // The remainder carries into the next packet so rounding does not accumulate; 1500 bytes at 1000
  // kbps take exactly 12 ms.
  const int64_t ns = bitNs / figures_.kbps;
  carry_ = bitNs % figures_.kbps;
  return ns;
}

bool LinkDirection::Offer(std::vector<uint8_t> packet, int64_t now) {
  ++counts_.packetsIn;
  if (figures_.lossPercent > 0 && lose_(random_)) {
    ++counts_.lost;
    return false;
  }
  int64_t sent = now;
  if (figures_.kbps != 0) {
    // An idle link starts sending now, and a stale remainder must not delay it.
    if (linkFreeAt_ <= now) {
      linkFreeAt_ = now;
      carry_ = 0;
    }
    // What still waits for the bottleneck, in bytes (rounded up), from the time it needs.
    const int64_t bitsPerNs = 8 * (kNsPerSecond / 1000);
    // Converts the backlog time into bytes as ns times kbps over 8000000, rounding up.
    const int64_t waiting = ((linkFreeAt_ - now) * static_cast<int64_t>(figures_.kbps) + bitsPerNs - 1) / bitsPerNs;
    if (waiting + static_cast<int64_t>(packet.size()) > figures_.queueBytes) {
      ++counts_.queueDrops;
      return false;
    }
    linkFreeAt_ += SendingTime(packet.size());
    sent = linkFreeAt_;
  }
  // Release times only grow while now does, which TakeDue relies on by stopping at the first entry
  // not yet due.
  inFlight_.push_back({sent + figures_.delayNs, std::move(packet)});
  return true;
}

std::optional<int64_t> LinkDirection::NextRelease() const {
  if (inFlight_.empty()) return std::nullopt;
  return inFlight_.front().releaseAt;
}

void LinkDirection::TakeDue(int64_t now, std::vector<std::vector<uint8_t>>& out) {
  while (!inFlight_.empty() && inFlight_.front().releaseAt <= now) {
    ++counts_.packetsOut;
    counts_.bytesOut += inFlight_.front().bytes.size();
    out.push_back(std::move(inFlight_.front().bytes));
    inFlight_.pop_front();
  }
}

}  // namespace connectivity
