#pragma once
// The page as an HTTP Archive (HAR 1.2): one page, one entry per request record line in
// the same order, with the same times. Pure formatting; the engine glue is in
// page_content_files.cpp.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "net/tracked_events.h"
#include "report/page_content.h"

namespace report {

// A request's phases in ms, -1 for one that did not happen. `connect` includes `ssl`, as
// the format has it; `wait` is the request record's first-byte time and `receive` the
// rest of its time to load.
struct HarTimings {
  int32_t blocked = -1;
  int32_t dns = -1;
  int32_t connect = -1;
  int32_t ssl = -1;
  int32_t send = 0;
  int32_t wait = 0;
  int32_t receive = 0;
  // The entry's time: the phases that happened, `ssl` counted within `connect`.
  int32_t Total() const;
  bool operator==(const HarTimings&) const = default;
};
HarTimings HarTimingsOf(const CWinInetRequest& request, int64_t startTime, int64_t ticksPerMs);

struct HarPage {
  std::string creatorVersion;
  std::string browserName;
  std::string browserVersion;
  std::string title;
  // The page's start (the engine's `startTime`) on the wall clock.
  int64_t startedEpochMs = 0;
  int32_t onContentLoadMs = -1;
  int32_t onLoadMs = -1;
  // Figures of the page that the format has no field for, each written as "_" + name.
  std::vector<std::pair<std::string, int32_t>> extras;
  // The link it was measured through: "_connectivity" (its name), "_bwDown" and "_bwUp"
  // (kbit/s, 0 for not limited), "_latency" (round trip, ms), "_plr" (loss, percent).
  std::string connectivity = "Native";
  int32_t bwDown = 0;
  int32_t bwUp = 0;
  int32_t latency = 0;
  double plr = 0;
};

// The page's DOM content loaded time on the same clock as its load (`onLoadMs`, from
// the page's start): the browser's own distance between the two before the load. -1
// when either is unknown.
int32_t ContentLoadedMs(int32_t onLoadMs, const NavigationTimings& timings);

// The HAR text of the page and its requests (those with network activity, in list order).
std::string FormatHar(const HarPage& page, const std::vector<CWinInetRequest*>& requests, int64_t startTime,
                      int64_t ticksPerMs);

// "2026-12-15T17:55:54.123Z".
std::string IsoUtcTime(int64_t epochMs);

}  // namespace report
