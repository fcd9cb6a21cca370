#pragma once
// The text report: a summary of the page's timings and counts, the blocked requests, and
// a block per request with its timings, sizes and headers. Built with LF line ends;
// GenerateReport turns every LF into CR LF.
#include <cstdint>
#include <string>
#include <vector>

#include "net/tracked_events.h"

namespace report {

// What the summary shows, in seconds from the measurement start.
struct ReportSummary {
  std::string url;  // as navigated
  int32_t resultCode = 0;
  double fullyLoaded = 0.0;
  double firstByte = 0.0;
  double basePageComplete = 0.0;
  double startRender = 0.0;
  std::string domElementId;  // empty when no DOM element is configured
  double domElement = 0.0;
  double documentComplete = 0.0;
  uint32_t bytesOut = 0;
  uint32_t bytesIn = 0;
  int32_t dnsLookups = 0;
  int32_t connections = 0;
  int32_t requests = 0;
  int32_t ok = 0;
  int32_t redirects = 0;
  int32_t notModified = 0;
  int32_t notFound = 0;
  int32_t other = 0;
  std::vector<int32_t> otherCodes;
  int32_t basePageResult = -1;
  int32_t basePageRedirects = 0;
  // The link's name and figures; empty when the test was not shaped.
  std::string connectivity;
};

std::string FormatSummary(const ReportSummary& summary);
// Empty when no request is given.
std::string FormatRequestDetails(const CWinInetRequest* request);
// The whole report over the page's browser requests in event-list order; only those with
// activity and status seen are numbered and shown.
std::string GenerateReport(const ReportSummary& summary, const std::vector<std::string>& blockedRequests,
                           const std::vector<std::string>& blockedAdRequests,
                           const std::vector<CWinInetRequest*>& requests);

}  // namespace report
