/*
 * Supplies the program's tick time, taking in order a pin that ScopedEventTime set on the calling
 * thread, then a process-wide test source, then CLOCK_MONOTONIC; nested pins each save and restore
 * the value before them.
 */
#include "platform/clock.h"

#include <ctime>
#include <utility>

namespace platform {
namespace {

thread_local int64_t pinnedTicks = 0;
std::function<int64_t()>& TestSource() {
  static std::function<int64_t()> source;
  return source;
}

}  // namespace

int64_t NowTicks() {
  // A pinned value of zero counts as no pin, so an event stamped at tick zero falls through to the
  // sources below.
  if (pinnedTicks != 0) return pinnedTicks;
  if (auto& source = TestSource()) return source();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kTickFrequency + ts.tv_nsec;
}

int64_t TickFrequency() { return kTickFrequency; }

int64_t WallClockSeconds() { return static_cast<int64_t>(time(nullptr)); }

ScopedEventTime::ScopedEventTime(int64_t eventTicks) : previous_(pinnedTicks) { pinnedTicks = eventTicks; }

ScopedEventTime::~ScopedEventTime() { pinnedTicks = previous_; }

void SetClockSourceForTesting(std::function<int64_t()> source) { TestSource() = std::move(source); }

}  // namespace platform
