#pragma once
// Which moment of a request marks the page's DOM time when a request, not an element, is
// what the test waits for ("RequestEnd", "RequestStart", "RequestTTFB").
#include <cstdint>

#include "net/tracked_events.h"

enum class RequestMoment : int32_t { kEnd, kStart, kFirstByte };

inline int64_t MomentOf(const CWinInetRequest& request, RequestMoment moment) {
  switch (moment) {
    case RequestMoment::kStart:
      return request.start;
    case RequestMoment::kFirstByte:
      return request.firstByte;
    case RequestMoment::kEnd:
      break;
  }
  return request.end;
}
