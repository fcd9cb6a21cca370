#pragma once
// Instants are counter ticks, 0 meaning not set. Every offset or duration in the result
// files comes from these two conversions, so unset and out-of-order instants read the
// same everywhere.
#include <cstdint>

namespace base {

// Whole milliseconds from `earlier` to `later` (integer division, held to int32); 0 when
// either instant is not set or `later` is not after `earlier`.
int32_t ClampedMs(int64_t earlier, int64_t later, int64_t ticksPerMs);
// Seconds from `earlier` to `later`, under the same rule.
double ClampedSeconds(int64_t earlier, int64_t later, int64_t tickFrequency);

}  // namespace base
