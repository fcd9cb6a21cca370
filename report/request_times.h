#pragma once
// A browser request's times as every result file shows them, so that no two files can
// disagree on one request.
#include <cstdint>

#include "net/tracked_events.h"

namespace report {

// When the request began sending, in ms from the page's start: `sendStart`, or without
// it `start` plus the name lookup, connect and TLS times that were measured.
int32_t RequestStartMs(const CWinInetRequest& request, int64_t startTime, int64_t ticksPerMs);

}  // namespace report
