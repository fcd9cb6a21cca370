#pragma once
// The optimisation checks: each grades the page's browser requests against one web
// performance rule, giving every request it applies to a score of 0, 50 or 100 (or
// leaving -1) and the page a score of 0 to 100 (or -1); some also estimate the bytes
// the page could save. They read the request list and write only scores.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/tracked_events.h"
#include "pagespeed/pagespeed.h"
#include "report/cdn_providers.h"
#include "report/custom_rule.h"
#include "report/page_optimization.h"

namespace report {

// What the checks need beyond the requests.
struct CheckSettings {
  int64_t startRenderTime = 0;
  // Seconds since 1970 for a response without a usable Date; 0 reads the system clock.
  int64_t nowSeconds = 0;
  const CdnHostList* cdnHosts = nullptr;
  const std::vector<CustomRule>* customRules = nullptr;
  // "Save Everything": the Page Speed analysis runs as the last check.
  bool runPageSpeed = false;
  // For the Page Speed input: start times and onload in ms from startTime.
  int64_t startTime = 0;
  int64_t documentCompleteTime = 0;
  int64_t ticksPerMs = 1;
};

using RequestList = std::vector<CWinInetRequest*>;

// All checks in their order over every browser request of the page (event-list order,
// ignored ones included; the checks pick their candidates themselves).
PageOptimization RunOptimizationChecks(const RequestList& requests, const CheckSettings& settings);

// The single checks, in the order they run.
void CheckKeepAlive(const RequestList& requests, PageOptimization& page);
void CheckGzip(const RequestList& requests, PageOptimization& page);
void CheckImageCompression(const RequestList& requests, PageOptimization& page);
void CheckProgressiveJpeg(const RequestList& requests, PageOptimization& page);
void CheckCache(const RequestList& requests, int64_t nowSeconds, PageOptimization& page);
void CheckCombine(const RequestList& requests, int64_t startRenderTime, PageOptimization& page);
void CheckMinify(const RequestList& requests, PageOptimization& page);
void CheckCookies(const RequestList& requests, PageOptimization& page);
void CheckEtag(const RequestList& requests, PageOptimization& page);
void CheckStaticCdn(const RequestList& requests, const CdnHostList* cdnHosts, PageOptimization& page);

// Whether the request's host is served by a CDN; fills its `cdnProvider`.
bool IsCdn(CWinInetRequest& request, const CdnHostList* cdnHosts);

// The scans of a JPEG body (SOS markers met walking its segments).
int32_t CountJpegScans(std::string_view body);

// The Page Speed analysis of the page's requests.
std::unique_ptr<pagespeed::Results> RunPageSpeed(const RequestList& requests, const CheckSettings& settings);
// The rule list the program runs: the standard rules that its input can feed.
pagespeed::RuleList PageSpeedRules();
// The text of the "_pagespeed.txt" file; empty when there are no results.
std::string FormatPageSpeedResults(const pagespeed::Results* results);

}  // namespace report
