#include "base/ticks.h"

#include <algorithm>
#include <limits>

namespace base {
namespace {

bool InOrder(int64_t earlier, int64_t later, int64_t divisor) {
  return earlier != 0 && later != 0 && later > earlier && divisor > 0;
}

}  // namespace

int32_t ClampedMs(int64_t earlier, int64_t later, int64_t ticksPerMs) {
  if (!InOrder(earlier, later, ticksPerMs)) return 0;
  return static_cast<int32_t>(std::min<int64_t>((later - earlier) / ticksPerMs, std::numeric_limits<int32_t>::max()));
}

double ClampedSeconds(int64_t earlier, int64_t later, int64_t tickFrequency) {
  if (!InOrder(earlier, later, tickFrequency)) return 0.0;
  return static_cast<double>(later - earlier) / static_cast<double>(tickFrequency);
}

}  // namespace base
