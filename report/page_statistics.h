#pragma once
// The rules of the page statistics, apart from the engine that feeds them: reported
// names, request tallies, the result code and the start render adjustment.
#include <cstdint>
#include <string>
#include <vector>

#include "net/tracked_events.h"

namespace report {

// Segments the system counted during the test; -1 when the counter went back.
int32_t SegmentsDuring(uint64_t atStart, uint64_t atEnd);
// Percent of segments sent again; -1.0 when either count is unknown or nothing was sent.
double PacketLoss(int32_t sent, int32_t retransmitted);

// The page URL the record reports: the script's first navigation, else the configured
// event URL, else the navigated one, with "http://" in front unless it begins "http".
std::string ReportedPageUrl(const std::string& navigatedUrl, const std::string& firstNavigatedUrl,
                            const std::string& eventUrl);

struct ResponseCounts {
  int32_t dnsLookups = 0;
  int32_t connections = 0;
  int32_t requests = 0;
  int32_t ok = 0;           // 200
  int32_t redirects = 0;    // 302
  int32_t notModified = 0;  // 304
  int32_t notFound = 0;     // 404
  int32_t other = 0;
};

// What the counted requests of a page add up to; the "Doc" figures count those that
// started before document complete.
struct RequestTallies {
  uint32_t bytesOut = 0;
  uint32_t bytesIn = 0;
  uint32_t bytesOutDoc = 0;
  uint32_t bytesInDoc = 0;
  ResponseCounts counts;
  ResponseCounts countsDoc;
  // The codes counted as other, in counting order, repeats kept.
  std::vector<int32_t> otherCodes;
  int32_t flagged = 0;
};
void TallyRequest(const CWinInetRequest& request, bool beforeDocumentComplete, RequestTallies& tallies);

// Whether a counted request's status turns a successful page into one with an error
// response: a status of 400 or more (or none) before document complete, or at any time
// when the page is measured to its last activity.
bool IsPageErrorResponse(int32_t status, bool beforeDocumentComplete, bool toLastActivity);

// How the page ended, for the result code.
struct PageEnd {
  bool documentComplete = false;
  // A script's wait, required request or DOM element never came.
  bool endConditionMissed = false;
  bool timedOut = false;
  bool scriptError = false;
};
// The result code once the requests are counted: end conditions, time-out, script error.
int32_t ResultCodeAtPageEnd(int32_t resultCode, const PageEnd& end);
// A page that never completed its document, or did so after the test time-out (0: none),
// timed out.
int32_t ResultCodeForLoadTime(int32_t resultCode, double documentCompleteSeconds, double testTimeoutSeconds);

// A start render equal to the first screen moves a little ahead of it, by an amount that
// varies with the first screen's tick count; 0.0 when nothing was painted.
double StartRenderSeconds(double startRender, double firstScreen, double firstByte, bool painted,
                          int64_t firstScreenTicksFromStart);

}  // namespace report
