#pragma once
// One tick base for the whole program: CLOCK_MONOTONIC in nanoseconds. The browser's
// protocol stamps and the hook library's stamps are on the same clock, so an event can
// be applied at the instant its source stamped it.
#include <cstdint>
#include <functional>

namespace platform {

inline constexpr int64_t kTickFrequency = 1'000'000'000;  // ticks per second
inline constexpr int64_t kTicksPerMs = kTickFrequency / 1000;

// The current instant, or the pinned instant of the event being applied on this thread.
int64_t NowTicks();
int64_t TickFrequency();
// Seconds since 1970, for the wall-clock start of a measurement.
int64_t WallClockSeconds();

// While alive, NowTicks() on this thread returns the event's own time stamp.
// Nested pins restore the outer one when they end.
class ScopedEventTime {
 public:
  explicit ScopedEventTime(int64_t eventTicks);
  ~ScopedEventTime();
  ScopedEventTime(const ScopedEventTime&) = delete;
  ScopedEventTime& operator=(const ScopedEventTime&) = delete;

 private:
  int64_t previous_;
};

// Replaces the monotonic source for the whole process (tests drive time by hand).
// Pass nullptr to go back to the real clock.
void SetClockSourceForTesting(std::function<int64_t()> source);

}  // namespace platform
