#pragma once
// The protocol's MonotonicTime stamps (seconds of CLOCK_MONOTONIC) as engine ticks: the
// one conversion every browser-side piece uses.
#include <cmath>
#include <cstdint>

#include "browser/devtools_session.h"
#include "browser/protocol_fields.h"
#include "platform/clock.h"

namespace browser {

// 0 when the stamp is absent or absurd.
inline int64_t TicksFromProtocolTime(double seconds) {
  if (!(seconds > 0 && seconds < 9e9)) return 0;
  return std::llround(seconds * static_cast<double>(platform::kTickFrequency));
}

// The event's own "timestamp"; 0 when it has none.
inline int64_t EventTicks(const Json& params) { return TicksFromProtocolTime(NumberOf(params, "timestamp", 0)); }

}  // namespace browser
