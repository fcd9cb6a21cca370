// The page statistics and result code, computed once a page is done.
#include "report/page_statistics.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "base/header_text.h"
#include "base/result_codes.h"
#include "base/step_name.h"
#include "base/ticks.h"
#include "base/url_credentials.h"
#include "browser/error_codes.h"
#include "net/url.h"
#include "report/result_files.h"
#include "report/veltrane_reporting.h"

namespace report {
namespace {

// Only the four statuses that CountStatus gives their own counter are not other; anything else,
// including -1 for a request without a status, is.
bool IsOtherStatus(int32_t status) { return status != 200 && status != 302 && status != 304 && status != 404; }

// Adds one to exactly one counter per call; TallyRequest pairs each call with one added request,
// so a tally's five status counters sum to its requests.
void CountStatus(int32_t status, ResponseCounts& tally) {
  switch (status) {
    case 200: ++tally.ok; break;
    case 302: ++tally.redirects; break;
    case 304: ++tally.notModified; break;
    case 404: ++tally.notFound; break;
    default: ++tally.other; break;
  }
}

}  // namespace

// The counters are unsigned: 1000 at the start and 1250 at the end give 250, while an end below
// the start gives -1 rather than a wrapped value.
int32_t SegmentsDuring(uint64_t atStart, uint64_t atEnd) {
  return atEnd >= atStart ? static_cast<int32_t>(atEnd - atStart) : -1;
}

// Loss is taken over everything put on the wire, sent plus resent: 90 sent and 10 retransmitted
// give 10 * 100 / 100 = 10.0. The -1 inputs are the unknown marks from SegmentsDuring.
double PacketLoss(int32_t sent, int32_t retransmitted) {
  if (sent == -1 || sent == 0 || retransmitted == -1) return -1.0;
  return retransmitted * 100.0 / (static_cast<double>(sent) + retransmitted);
}

std::string ReportedPageUrl(const std::string& navigatedUrl, const std::string& firstNavigatedUrl,
                            const std::string& eventUrl) {
  std::string reported = !firstNavigatedUrl.empty() ? firstNavigatedUrl : !eventUrl.empty() ? eventUrl : navigatedUrl;
  if (!EqualsIgnoringCase(std::string_view(reported).substr(0, 4), "http")) reported = "http://" + reported;
  return reported;
}

// Bytes and counts go into the whole-page figures for every request and into the Doc figures only
// when beforeDocumentComplete is set. Other status codes and the flagged count are recorded once
// per request, not once per tally.
void TallyRequest(const CWinInetRequest& request, bool beforeDocumentComplete, RequestTallies& tallies) {
  tallies.bytesOut += request.bytesOut;
  tallies.bytesIn += request.bytesIn;
  if (beforeDocumentComplete) {
    tallies.bytesOutDoc += request.bytesOut;
    tallies.bytesInDoc += request.bytesIn;
  }
  // The null entry in the list is how the Doc tally is skipped for a request after document
  // complete.
  for (ResponseCounts* tally : {&tallies.counts, beforeDocumentComplete ? &tallies.countsDoc : nullptr}) {
    if (tally == nullptr) continue;
    // A start of zero stands for a phase that never ran, so only requests with a lookup or connect
    // start add to those counts.
    if (request.dnsStart != 0) ++tally->dnsLookups;
    if (request.connectStart != 0) ++tally->connections;
    ++tally->requests;
    CountStatus(request.status, *tally);
  }
  if (IsOtherStatus(request.status)) tallies.otherCodes.push_back(request.status);
  if (request.flagged) ++tallies.flagged;
}

bool IsPageErrorResponse(int32_t status, bool beforeDocumentComplete, bool toLastActivity) {
  // Compared unsigned, so a request without a status (-1) counts as an error.
  return static_cast<uint32_t>(status) >= 400 && (beforeDocumentComplete || toLastActivity);
}

int32_t ResultCodeAtPageEnd(int32_t resultCode, const PageEnd& end) {
  // The rewriting applies only while result_code::LoadedSoFar accepts the code; the script error
  // check at the end overrides any code, loaded or not.
  if (result_code::LoadedSoFar(resultCode)) {
    if (!end.documentComplete) {
      // Without document complete, a missed end condition wins over a time-out; a time-out then
      // keeps a page that was a success apart from one that held another loaded code.
      if (end.endConditionMissed) {
        resultCode = result_code::kEndConditionMissed;
      } else if (end.timedOut) {
        resultCode =
            resultCode == result_code::kSuccess ? result_code::kTimedOut : result_code::kTimedOutWithErrorResponse;
      }
    } else if (end.timedOut && end.endConditionMissed) {
      // A loaded page whose end condition never came is not a success.
      resultCode = result_code::kEndConditionMissed;
    }
  }
  return end.scriptError ? result_code::kScriptError : resultCode;
}

int32_t ResultCodeForLoadTime(int32_t resultCode, double documentCompleteSeconds, double testTimeoutSeconds) {
  // A documentCompleteSeconds of 0.0 is read as never completing. With a time-out of 30 and
  // document complete at 31.5 the page becomes kTimedOut; a time-out of 0 or less turns the second
  // test off.
  if (result_code::LoadedSoFar(resultCode) &&
      (documentCompleteSeconds == 0.0 || (testTimeoutSeconds > 0 && documentCompleteSeconds > testTimeoutSeconds))) {
    return result_code::kTimedOut;
  }
  return resultCode;
}

double StartRenderSeconds(double startRender, double firstScreen, double firstByte, bool painted,
                          int64_t firstScreenTicksFromStart) {
  if (!painted) return 0.0;
  // Only a start render that coincides with the first screen is moved; any other value is reported
  // as it is.
  if (startRender != firstScreen) return startRender;
  // The shift is at most 0.05 s and at most the gap back to first byte, scaled to 10 to 69 percent
  // by the tick count. Example: startRender 1.2, firstByte 0.5 and 125 ticks give jitter 5 and 1.2
  // - 0.05 * 15 / 100 = 1.1925.
  const double lead = std::min(0.05, startRender - firstByte);
  // The second modulo keeps the jitter in 0..59 for negative tick counts too: -7 gives -7 + 60 =
  // 53.
  const int64_t jitter = (firstScreenTicksFromStart % 60 + 60) % 60;
  return std::max(0.0, startRender - lead * static_cast<double>(10 + jitter) / 100);
}

}  // namespace report

namespace {

// Base page codes that mean the host could not be reached by name or by connection.
bool IsNameOrConnectError(int32_t status) {
  // Status 0, a base page without a code, counts along with the browser's name and connection
  // errors.
  return status == 0 || status == browser::kNameNotResolved || status == browser::kCannotConnect ||
         status == browser::kConnectionAborted || status == browser::kConnectionReset;
}

}  // namespace

// Both conversions measure from whatever startTime holds at the call, so their result depends on
// where ProcessResults has got to in settling it.
double CVeltraneReporting::SecondsFromStart(int64_t point) const {
  return base::ClampedSeconds(startTime, point, tickFrequency);
}

int32_t CVeltraneReporting::MsFromStart(int64_t point) const { return base::ClampedMs(startTime, point, ticksPerMs); }

// Removes every reference to an event about to be destroyed. It takes the event out of the open
// lists and the handle map, and sets to null each link to it in the remaining events. It compares
// addresses only, and both callers run it just before erasing the owning pointer.
void CVeltraneReporting::ForgetEvent(const CTrackedEvent* gone) {
  std::erase(dnsLookups, gone);
  std::erase(openConnects, gone);
  std::erase(openSocketRequests, gone);
  std::erase(openRequests, gone);
  std::erase_if(requestsByHandle, [&](const auto& entry) { return entry.second == gone; });
  // The link is taken by reference to the pointer inside the event, so clearing it changes the
  // event itself.
  const auto unlink = [&](auto*& link) {
    if (link == gone) link = nullptr;
  };
  for (const auto& event : events) {
    switch (event->type) {
      case kDnsLookupType: unlink(static_cast<CDnsLookup&>(*event).connect); break;
      case kSocketConnectType: {
        auto& connect = static_cast<CSocketConnect&>(*event);
        unlink(connect.dnsLookup);
        unlink(connect.socketRequest);
        break;
      }
      case kSocketRequestType: {
        auto& socketRequest = static_cast<CSocketRequest&>(*event);
        unlink(socketRequest.connect);
        unlink(socketRequest.winInetRequest);
        break;
      }
      case kWinInetRequestType: unlink(static_cast<CWinInetRequest&>(*event).socketRequest); break;
      default: break;
    }
  }
}

void CVeltraneReporting::ProcessResults() {
  EngineGuard lock(engineLock);
  // These are reset because CountRequest fills them only while they are still zero or empty.
  firstByteTime = 0;
  pageAddress = {};
  // A raw HTTP 200 is taken as success; CountRequest's error-response check only acts on kSuccess.
  if (resultCode == 200) resultCode = result_code::kSuccess;

  segmentsSent = report::SegmentsDuring(tcpAtStart.sent, tcpAtEnd.sent);
  segmentsRetransmitted = report::SegmentsDuring(tcpAtStart.retransmitted, tcpAtEnd.retransmitted);
  packetLoss = report::PacketLoss(segmentsSent, segmentsRetransmitted);
  NamePage();

  adultSiteScore = 0;
  OrderEventsByStart();
  const RequestSpan span = TallyEvents();
  // The earliest request start replaces the start time unless the page is scripted or xml is
  // active; in that case it does so only on the first step.
  if (span.earliestStart != 0 && ((!scripted && !xmlActive) || stepsStarted == 1)) {
    startTime = span.earliestStart;
  }
  // No request ever started: the page's times count from the start of its measurement.
  if (startTime == 0) startTime = measurementStartTime;
  if (span.lastActivity != 0) lastActivityTime = span.lastActivity;

  firstByteSeconds = SecondsFromStart(firstByteTime);
  startRenderSeconds = SecondsFromStart(startRenderTime);
  firstScreenSeconds = SecondsFromStart(firstScreenTime);
  domElementSeconds = SecondsFromStart(domElementTime);
  // A DOM element that was seen never reports 0.0, which would read as not seen; it gets 1.0
  // instead.
  if (domElementTime != 0 && domElementSeconds == 0.0) domElementSeconds = 1.0;
  basePageCompleteSeconds = SecondsFromStart(basePageEndTime);

  // The end condition counts as missed while waitForJSDone is still on, a required request is
  // still listed, or a DOM element was asked for and never seen.
  resultCode = report::ResultCodeAtPageEnd(
      resultCode,
      {.documentComplete = documentCompleteTime != 0,
       .endConditionMissed = waitForJSDone || !requiredRequests.empty() || (!domElement.empty() && domElementTime == 0),
       .timedOut = pageStatus == PageStatus::kTimedOut,
       .scriptError = scriptError});

  measurementType = abmMode == 1 ? MeasurementType::kNetworkQuiet : MeasurementType::kDocumentComplete;
  // Network-quiet measurement ends at the last activity, any other at document complete.
  // TallyEvents ran earlier and filled open event ends with the endTime held before this line.
  endTime = measurementType == MeasurementType::kDocumentComplete ? documentCompleteTime : lastActivityTime;

  documentCompleteSeconds = SecondsFromStart(documentCompleteTime);
  // Fully loaded is never reported earlier than document complete.
  fullyLoadedSeconds = std::max(SecondsFromStart(lastActivityTime), documentCompleteSeconds);
  // First screen is capped at document complete before the start render comparison, so both sides
  // are compared as they are reported.
  firstScreenSeconds = std::min(firstScreenSeconds, documentCompleteSeconds);
  startRenderSeconds =
      report::StartRenderSeconds(startRenderSeconds, firstScreenSeconds, firstByteSeconds,
                                 startRenderTime != 0 || firstScreenTime != 0, firstScreenTime - startTime);
  // Comes last, so its check sees the final document complete seconds.
  resultCode = report::ResultCodeForLoadTime(resultCode, documentCompleteSeconds, testTimeout);

  RunOptimizationChecks();
  resultsProcessed = true;
}

void CVeltraneReporting::NamePage() {
  pageUrl = report::ReportedPageUrl(url, firstNavigatedUrl, eventUrl);
  // ReportedPageUrl has already preferred the first navigation, so overwriting eventUrl here does
  // not change pageUrl.
  if (!firstNavigatedUrl.empty()) eventUrl = firstNavigatedUrl;
  // Credentials are removed after the choice, so whichever URL was picked is stripped.
  pageUrl = base::UrlWithoutCredentials(pageUrl);
  eventUrl = base::UrlWithoutCredentials(eventUrl);
  if (scripted) base::ApplyStepName(eventName, scriptEventName, base::WithoutPlaceholder::kLeaveAsIs);
}

void CVeltraneReporting::OrderEventsByStart() {
  // A request that never got a start keeps its open time.
  for (const auto& event : events) {
    if (event->type == kWinInetRequestType && event->start == 0) {
      event->start = static_cast<CWinInetRequest&>(*event).openTime;
    }
  }
  // Events still without a start are unlinked from every list and from other events before being
  // destroyed, so no pointer to them remains.
  for (auto it = events.begin(); it != events.end();) {
    if ((*it)->start != 0) {
      ++it;
      continue;
    }
    ForgetEvent(it->get());
    it = events.erase(it);
  }
  // Equal starts keep their list order, and TallyEvents takes the last record of a handle in this
  // order as its newest.
  events.sort([](const auto& a, const auto& b) { return a->start < b->start; });  // stable
}

// Makes one pass over the sorted events, giving each its end, elapsed time and offset. Requests
// that saw no activity are dropped, and the rest are counted into a local tally that is copied
// into the members at the end. Returns the earliest request start and the latest time of any
// request phase.
CVeltraneReporting::RequestSpan CVeltraneReporting::TallyEvents() {
  report::RequestTallies tallies;
  RequestSpan span;
  // The newest record of each request: an authentication challenge with a newer record of
  // its request was answered by the browser signing in, and fails nothing.
  std::unordered_map<RequestHandle, const CTrackedEvent*> newestOfRequest;
  for (const auto& event : events) {
    // Later records overwrite earlier ones, so each handle ends up mapped to its last record in
    // start order.
    if (event->type == kWinInetRequestType) newestOfRequest[static_cast<CWinInetRequest&>(*event).handle] = event.get();
  }
  for (auto it = events.begin(); it != events.end();) {
    CTrackedEvent& event = **it;
    // An event still open ends at the later of the last activity and the end time held at this
    // point.
    if (event.end == 0) event.end = std::max(lastActivityTime, endTime);
    event.elapsedSeconds = base::ClampedSeconds(event.start, event.end, tickFrequency);
    // The offset is measured from the startTime held before ProcessResults moves it to the
    // earliest request start.
    event.offsetSeconds = SecondsFromStart(event.start);
    if (event.type != kWinInetRequestType) {
      ++it;
      continue;
    }
    auto& request = static_cast<CWinInetRequest&>(event);
    // A request with no activity is removed here, so it never reaches the span or the tallies.
    if (!request.activitySeen) {
      ForgetEvent(&request);
      it = events.erase(it);
      continue;
    }
    ++it;
    // A request that never got a status still adds to the span and the DOM request time, but is
    // not counted.
    if (!request.statusSeen) request.ignored = true;
    request.Process();

    if (request.start != 0 && (span.earliestStart == 0 || request.start < span.earliestStart)) {
      span.earliestStart = request.start;
    }
    TakeDomRequestTime(request);
    span.lastActivity = std::max({span.lastActivity, request.end, request.start, request.firstByte, request.dnsStart,
                                  request.dnsEnd, request.connectStart, request.connectEnd});
    const bool answeredChallenge =
        (request.status == 401 || request.status == 407) && newestOfRequest[request.handle] != &request;
    if (!request.ignored) CountRequest(request, answeredChallenge, tallies);
  }
  // The unsigned totals are narrowed to the 32-bit members only here.
  bytesOut = static_cast<int32_t>(tallies.bytesOut);
  bytesIn = static_cast<int32_t>(tallies.bytesIn);
  bytesOutDoc = static_cast<int32_t>(tallies.bytesOutDoc);
  bytesInDoc = static_cast<int32_t>(tallies.bytesInDoc);
  counts = tallies.counts;
  countsDoc = tallies.countsDoc;
  otherResponseCodes = std::move(tallies.otherCodes);
  flaggedRequests = tallies.flagged;
  return span;
}

void CVeltraneReporting::TakeDomRequestTime(const CWinInetRequest& request) {
  // Matches when domRequest appears anywhere in host plus object.
  if (domRequest.empty() || (request.host + request.object).find(domRequest) == std::string::npos) return;
  const int64_t point = MomentOf(request, domRequestMode);
  // The moment only replaces a domElementTime that is already set and later; while domElementTime
  // is 0 nothing is taken.
  if (point > 0 && point < domElementTime) domElementTime = point;
}

void CVeltraneReporting::CountRequest(const CWinInetRequest& request, bool answeredChallenge,
                                      report::RequestTallies& tallies) {
  // For the Doc tallies a request counts only when there is a document complete and it started
  // before it.
  TallyRequest(request, documentCompleteTime != 0 && request.start < documentCompleteTime, tallies);
  // The first counted request with a first byte sets firstByteTime; a base page's own first byte
  // replaces it in RecordBasePage.
  if (firstByteTime == 0) firstByteTime = request.firstByte;
  // A page that never reached document complete had every request before it.
  const bool beforeDocCompleteOrNone = documentCompleteTime == 0 || request.start < documentCompleteTime;
  // Only the first error response matters, since the code then leaves kSuccess. Under
  // network-quiet measurement any error counts, whenever the request started.
  if (resultCode == result_code::kSuccess && !answeredChallenge &&
      report::IsPageErrorResponse(request.status, beforeDocCompleteOrNone, abmMode == 1)) {
    resultCode = result_code::kErrorResponseOnPage;
  }
  // The page address is that of the first counted request with a nonzero IPv4 peer.
  if (request.PeerIpv4() != 0 && pageAddress == decltype(pageAddress){}) pageAddress = request.peerAddress;
  if (request.basePage) RecordBasePage(request);
}

void CVeltraneReporting::RecordBasePage(const CWinInetRequest& request) {
  // Each counted base page request overwrites these, so with several of them the last one counted
  // wins.
  basePageEndTime = request.end;
  basePageResult = request.status;
  if (IsNameOrConnectError(request.status) && !resultBase.empty() && !interactive) {
    // Statistics run before the result files are written, so the folder may not exist yet.
    report::EnsureParentFolder(resultBase);
    // An empty marker file beside the results.
    report::WriteNewFile(resultBase + "_dnserror.txt", {});
  }
  basePageRtt = GetServerRtt(request.PeerIpv4());
  basePageServerCount = HostAddressCount(request.host);
  // Only the first non-empty base page body is kept and checked.
  if (basePageBody.empty() && !request.body.empty()) {
    basePageBody = request.body;
    if (basePageBody.find("2257") != std::string::npos) adultSiteScore = 1;
  }
  // A zero first byte leaves the time from CountRequest in place.
  if (request.firstByte != 0) firstByteTime = request.firstByte;
}
