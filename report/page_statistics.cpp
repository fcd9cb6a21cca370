// The page statistics and result code, computed once a page is done.
#include <algorithm>
#include <vector>

#include "browser/error_codes.h"
#include "base/result_codes.h"
#include "base/header_text.h"
#include "net/url.h"
#include "report/result_files.h"
#include "report/veltrane_reporting.h"

namespace {

// Base page codes that mean the host could not be reached by name or by connection.
bool IsNameOrConnectError(int32_t status) {
  return status == 0 || status == browser::kNameNotResolved || status == browser::kCannotConnect ||
         status == browser::kConnectionAborted || status == browser::kConnectionReset;
}

void ReplaceAll(std::string& text, std::string_view marker, const std::string& replacement) {
  for (size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + replacement.size())) {
    text.replace(at, marker.size(), replacement);
  }
}

int32_t SegmentsDuring(uint64_t atStart, uint64_t atEnd) {
  return atEnd >= atStart ? static_cast<int32_t>(atEnd - atStart) : -1;
}

}  // namespace

double CVeltraneReporting::SecondsFromStart(int64_t point) const {
  if (point <= startTime || tickFrequency <= 0) return 0.0;
  return static_cast<double>(point - startTime) / static_cast<double>(tickFrequency);
}

int32_t CVeltraneReporting::MsFromStart(int64_t point) const {
  if (point <= startTime || ticksPerMs <= 0) return 0;
  return static_cast<int32_t>((point - startTime) / ticksPerMs);
}

void CVeltraneReporting::ForgetEvent(const CTrackedEvent* gone) {
  std::erase(dnsLookups, gone);
  std::erase(openConnects, gone);
  std::erase(openSocketRequests, gone);
  std::erase(openRequests, gone);
  std::erase_if(requestsByHandle, [&](const auto& entry) { return entry.second == gone; });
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
  firstByteTime = 0;
  pageAddress = {};
  if (resultCode == 200) resultCode = result_code::kSuccess;

  segmentsSent = SegmentsDuring(tcpAtStart.sent, tcpAtEnd.sent);
  segmentsRetransmitted = SegmentsDuring(tcpAtStart.retransmitted, tcpAtEnd.retransmitted);
  packetLoss = -1.0;
  if (segmentsSent != -1 && segmentsSent != 0 && segmentsRetransmitted != -1) {
    packetLoss = segmentsRetransmitted * 100.0 / (static_cast<double>(segmentsSent) +
                                                  segmentsRetransmitted);
  }

  pageUrl = url;
  if (!firstNavigatedUrl.empty()) {
    pageUrl = firstNavigatedUrl;
    eventUrl = firstNavigatedUrl;
  } else if (!eventUrl.empty()) {
    pageUrl = eventUrl;
  }
  if (!EqualsIgnoringCase(std::string_view(pageUrl).substr(0, 4), "http")) {
    pageUrl = "http://" + pageUrl;
  }
  pageUrl = net::UrlWithoutCredentials(pageUrl);
  eventUrl = net::UrlWithoutCredentials(eventUrl);

  if (scripted && !scriptEventName.empty()) {
    if (eventName.empty()) {
      eventName = scriptEventName;
    } else {
      ReplaceAll(eventName, "%STEP%", scriptEventName);
    }
  }

  bytesOut = bytesIn = bytesOutDoc = bytesInDoc = 0;
  adultSiteScore = 0;
  counts = {};
  countsDoc = {};
  otherResponseCodes.clear();
  flaggedRequests = 0;

  // Start-time order; a request that never got a start keeps its open time.
  for (const auto& event : events) {
    if (event->type == kWinInetRequestType && event->start == 0) {
      event->start = static_cast<CWinInetRequest&>(*event).openTime;
    }
  }
  for (auto it = events.begin(); it != events.end();) {
    if ((*it)->start != 0) {
      ++it;
      continue;
    }
    ForgetEvent(it->get());
    it = events.erase(it);
  }
  events.sort([](const auto& a, const auto& b) { return a->start < b->start; });  // stable

  uint32_t sumOut = 0, sumIn = 0, sumOutDoc = 0, sumInDoc = 0;
  int64_t earliestStart = 0;
  int64_t lastActivity = 0;
  for (auto it = events.begin(); it != events.end();) {
    CTrackedEvent& event = **it;
    if (event.end == 0) event.end = std::max(lastActivityTime, endTime);
    if (event.end > event.start) {
      event.elapsedSeconds =
          static_cast<double>(event.end - event.start) / static_cast<double>(tickFrequency);
    }
    event.offsetSeconds = SecondsFromStart(event.start);
    if (event.type != kWinInetRequestType) {
      ++it;
      continue;
    }
    auto& request = static_cast<CWinInetRequest&>(event);
    if (!request.activitySeen) {
      ForgetEvent(&request);
      it = events.erase(it);
      continue;
    }
    ++it;
    if (!request.statusSeen) request.ignored = true;
    request.Process();

    if (request.start != 0 && (earliestStart == 0 || request.start < earliestStart)) {
      earliestStart = request.start;
    }
    if (!domRequest.empty() && (request.host + request.object).find(domRequest) != std::string::npos) {
      const int64_t point = domRequestMode == 1   ? request.start
                            : domRequestMode == 2 ? request.firstByte
                                                  : request.end;
      if (point > 0 && point < domElementTime) domElementTime = point;
    }
    lastActivity = std::max({lastActivity, request.end, request.start, request.firstByte,
                             request.dnsStart, request.dnsEnd, request.connectStart,
                             request.connectEnd});
    if (request.ignored) continue;

    const bool beforeDocComplete =
        documentCompleteTime != 0 && request.start < documentCompleteTime;
    sumOut += request.bytesOut;
    sumIn += request.bytesIn;
    if (beforeDocComplete) {
      sumOutDoc += request.bytesOut;
      sumInDoc += request.bytesIn;
    }
    for (ResponseCounts* tally : {&counts, beforeDocComplete ? &countsDoc : nullptr}) {
      if (tally == nullptr) continue;
      if (request.dnsStart != 0) ++tally->dnsLookups;
      if (request.connectStart != 0) ++tally->connections;
      ++tally->requests;
      switch (request.status) {
        case 200: ++tally->ok; break;
        case 302: ++tally->redirects; break;
        case 304: ++tally->notModified; break;
        case 404: ++tally->notFound; break;
        default: ++tally->other; break;
      }
    }
    if (request.status != 200 && request.status != 302 && request.status != 304 &&
        request.status != 404) {
      otherResponseCodes.push_back(request.status);
    }
    if (request.flagged) ++flaggedRequests;
    if (firstByteTime == 0) firstByteTime = request.firstByte;
    // A page that never reached document complete had every request before it.
    const bool beforeDocCompleteOrNone =
        documentCompleteTime == 0 || request.start < documentCompleteTime;
    if (resultCode == result_code::kSuccess && static_cast<uint32_t>(request.status) >= 400 &&
        (beforeDocCompleteOrNone || abmMode == 1)) {
      resultCode = result_code::kErrorResponseOnPage;
    }
    if (request.PeerIpv4() != 0 && pageAddress == decltype(pageAddress){}) {
      pageAddress = request.peerAddress;
    }
    if (request.basePage) RecordBasePage(request);
  }
  bytesOut = static_cast<int32_t>(sumOut);
  bytesIn = static_cast<int32_t>(sumIn);
  bytesOutDoc = static_cast<int32_t>(sumOutDoc);
  bytesInDoc = static_cast<int32_t>(sumInDoc);

  if (earliestStart != 0 && ((!scripted && !xmlActive) || stepsStarted == 1)) {
    startTime = earliestStart;
  }
  // No request ever started: the page's times count from the start of its measurement.
  if (startTime == 0) startTime = measurementStartTime;
  if (lastActivity != 0) lastActivityTime = lastActivity;

  firstByteSeconds = SecondsFromStart(firstByteTime);
  startRenderSeconds = SecondsFromStart(startRenderTime);
  firstScreenSeconds = SecondsFromStart(firstScreenTime);
  domElementSeconds = SecondsFromStart(domElementTime);
  if (domElementTime != 0 && domElementSeconds == 0.0) domElementSeconds = 1.0;
  basePageCompleteSeconds = SecondsFromStart(basePageEndTime);

  if (result_code::LoadedSoFar(resultCode)) {
    const bool endConditionMissed = waitForJSDone || !requiredRequests.empty() ||
                                    (!domElement.empty() && domElementTime == 0);
    if (documentCompleteTime == 0) {
      if (endConditionMissed) {
        resultCode = result_code::kEndConditionMissed;
      } else if (pageStatus == 2) {
        resultCode = resultCode == result_code::kSuccess ? result_code::kTimedOut
                                                         : result_code::kTimedOutWithErrorResponse;
      }
    } else if (pageStatus == 2 && endConditionMissed) {
      // A loaded page whose end condition never came is not a success.
      resultCode = result_code::kEndConditionMissed;
    }
  }
  if (scriptError) resultCode = result_code::kScriptError;

  measurementType = abmMode == 1 ? 2 : 1;
  endTime = measurementType == 1 ? documentCompleteTime : lastActivityTime;

  documentCompleteSeconds = SecondsFromStart(documentCompleteTime);
  fullyLoadedSeconds = std::max(SecondsFromStart(lastActivityTime), documentCompleteSeconds);
  firstScreenSeconds = std::min(firstScreenSeconds, documentCompleteSeconds);

  if (startRenderTime == 0 && firstScreenTime == 0) {
    startRenderSeconds = 0.0;  // nothing was painted: no start render to report
  } else if (startRenderSeconds == firstScreenSeconds) {
    // A start render equal to the first screen is moved a little ahead of it.
    const double lead = std::min(0.05, startRenderSeconds - firstByteSeconds);
    const int64_t jitter = ((firstScreenTime - startTime) % 60 + 60) % 60;
    startRenderSeconds = std::max(0.0, startRenderSeconds - lead * (10 + jitter) / 100);
  }

  if (result_code::LoadedSoFar(resultCode) &&
      (documentCompleteSeconds == 0.0 || (testTimeout > 0 && documentCompleteSeconds > testTimeout))) {
    resultCode = result_code::kTimedOut;
  }

  RunOptimizationChecks();
  resultsProcessed = true;
}

void CVeltraneReporting::RecordBasePage(const CWinInetRequest& request) {
  basePageEndTime = request.end;
  basePageResult = request.status;
  if (IsNameOrConnectError(request.status) && !logFile.empty() && !interactive) {
    // Statistics run before the result files are written, so the folder may not exist yet.
    report::EnsureParentFolder(logFile);
    report::WriteNewFile(logFile + "_dnserror.txt", {});
  }
  basePageRtt = GetServerRtt(request.PeerIpv4());
  basePageServerCount = HostAddressCount(request.host);
  if (basePageBody.empty() && !request.body.empty()) {
    basePageBody = request.body;
    if (basePageBody.find("2257") != std::string::npos) adultSiteScore = 1;
  }
  if (request.firstByte != 0) firstByteTime = request.firstByte;
}
