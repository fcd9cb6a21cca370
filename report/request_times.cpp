/*
 * Gives a request's send time in ms from the page start: sendStart when set, else start plus each
 * non-negative phase. For example, start 100, DNS 20, connect -1 and TLS 30 give 150.
 */
#include "report/request_times.h"

#include "base/ticks.h"

namespace report {

int32_t RequestStartMs(const CWinInetRequest& request, int64_t startTime, int64_t ticksPerMs) {
  if (request.sendStart != 0) return base::ClampedMs(startTime, request.sendStart, ticksPerMs);
  int32_t startMs = base::ClampedMs(startTime, request.start, ticksPerMs);
  for (int32_t phaseMs : {request.dnsMs, request.connectMs, request.sslMs}) {
    if (phaseMs >= 0) startMs += phaseMs;
  }
  return startMs;
}

}  // namespace report
