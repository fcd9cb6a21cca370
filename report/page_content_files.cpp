// The reporting layer's page content: what it reads of the page and the files it writes.
// Runs on the user-interface thread at the end of the page; the browser is asked without
// the engine lock, whose holder would stop the browser's events.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/integer_text.h"
#include "base/ticks.h"
#include "base/url_credentials.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "report/har.h"
#include "report/page_content.h"
#include "report/page_scripts.h"
#include "report/result_files.h"
#include "report/veltrane_reporting.h"

namespace {

// A not-found file that does not open is tried again this long, then given up.
constexpr std::chrono::milliseconds kNotFoundOpenLimit{2000};
// A read of the page that waits this long meets a page that does not answer.
constexpr std::chrono::milliseconds kSlowPageRead{1000};

// Times one read of the page. A page that kept a read waiting (a script that never
// yields) is asked nothing more until the next measurement, so that its result is not
// held up by one time-out after another.
class PageReadTimer {
 public:
  explicit PageReadTimer(bool& unresponsive) : unresponsive_(unresponsive) {}
  ~PageReadTimer() {
    if (std::chrono::steady_clock::now() - started_ < kSlowPageRead) return;
    unresponsive_ = true;
    platform::Log("[Veltrane] - The page did not answer; it is read no more\n");
  }
  PageReadTimer(const PageReadTimer&) = delete;
  PageReadTimer& operator=(const PageReadTimer&) = delete;

 private:
  bool& unresponsive_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace

std::shared_ptr<browser::IBrowser> CVeltraneReporting::FirstBrowser() {
  EngineGuard lock(engineLock);
  return browsers.empty() ? nullptr : browsers.front().browser;
}

std::shared_ptr<browser::IDomDocument> CVeltraneReporting::PageDocument() {
  if (pageUnresponsive) return nullptr;
  const auto first = FirstBrowser();
  return first ? first->Document() : nullptr;
}

int32_t CVeltraneReporting::CountDomElements() {
  const auto document = PageDocument();
  if (!document) return 0;
  const PageReadTimer timer(pageUnresponsive);
  int64_t count = 0;
  for (const std::string& text : document->EvaluateInEveryFrame(report::kElementCountScript)) {
    count += base::LeadingInt32(text);
  }
  return static_cast<int32_t>(std::clamp<int64_t>(count, 0, INT32_MAX));
}

report::NavigationTimings CVeltraneReporting::ReadNavigationTimings() {
  const auto document = PageDocument();
  if (!document) return {};
  const PageReadTimer timer(pageUnresponsive);
  return report::ParseNavigationTimings(document->Evaluate(report::kNavigationTimingsScript).value_or(""));
}

void CVeltraneReporting::SaveBodies(const std::string& path) {
  std::vector<report::BodyEntry> entries;
  {
    EngineGuard lock(engineLock);
    entries = report::BodyArchiveEntries(WinInetRequests(), htmlbody);
  }
  report::WriteBodiesArchive(path, entries);
}

void CVeltraneReporting::SaveTimeline(const std::string& path) {
  int64_t start = 0;
  {
    EngineGuard lock(engineLock);
    start = startTime;
  }
  EngineGuard lock(timedEventsLock);
  if (auto record = report::TimelineProgramRecord(start, engineCreatedTime, ticksPerMsExact)) {
    timedEvents.insert(timedEvents.begin(), std::move(*record));
  }
  if (!timedEvents.empty()) report::WriteNewFile(path, report::FormatTimelineText(timedEvents));
}

void CVeltraneReporting::SaveTimedEvents(const std::string& path) {
  const auto document = PageDocument();
  if (!document) return;
  const PageReadTimer timer(pageUnresponsive);
  const std::optional<std::string> marks = document->Evaluate(report::kUserTimingsScript);
  const std::string text = report::MarkEntriesWithType(marks.value_or(""));
  if (!text.empty()) report::WriteNewFile(path, text);
}

void CVeltraneReporting::SaveHar(const std::string& path) {
  const report::NavigationTimings timings = ReadNavigationTimings();
  const int32_t domElements = CountDomElements();
  std::string text;
  {
    EngineGuard lock(engineLock);
    report::HarPage page;
    page.creatorVersion = versionText;
    page.browserName = browserName;
    page.browserVersion = browserVersion;
    page.title = pageTitle.empty() ? base::UrlWithoutCredentials(pageUrl) : pageTitle;
    // The wall clock of the page's start, from the tick clock's distance to it.
    const int64_t sinceStartMs = base::ClampedMs(startTime, platform::NowTicks(), ticksPerMs);
    page.startedEpochMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() -
        sinceStartMs;
    page.onLoadMs = documentCompleteTime != 0 ? MsFromStart(documentCompleteTime) : -1;
    page.onContentLoadMs = report::ContentLoadedMs(page.onLoadMs, timings);
    page.extras = {
        {"result", resultCode},
        {"firstByte", MsFromStart(firstByteTime)},
        {"startRender", SecondsToMs(startRenderSeconds)},
        {"visuallyComplete", visuallyCompleteMs},
        {"fullyLoaded", SecondsToMs(fullyLoadedSeconds)},
        {"domElements", domElements},
        {"cacheScore", optimization.cacheScore},
        {"staticCdnScore", optimization.staticCdnScore},
        {"gzipScore", optimization.gzipScore},
        {"cookieScore", optimization.cookieScore},
        {"keepAliveScore", optimization.keepAliveScore},
        {"minifyScore", optimization.minifyScore},
        {"combineScore", optimization.combineScore},
        {"compressionScore", optimization.imageCompressionScore},
        {"etagScore", optimization.etagScore},
        {"progressiveJpegScore", optimization.progressiveJpegScore},
    };
    page.connectivity = linkProfile.name;
    page.bwDown = static_cast<int32_t>(linkProfile.downKbps);
    page.bwUp = static_cast<int32_t>(linkProfile.upKbps);
    page.latency = static_cast<int32_t>(linkProfile.rttMs);
    page.plr = linkProfile.lossPercent;
    text = report::FormatHar(page, WinInetRequests(), startTime, ticksPerMs);
  }
  // Its headers and cookie lists hold the page's cookie values.
  report::WriteNewFile(path, text, report::FileReaders::kOwnerOnly);
}

void CVeltraneReporting::SavePageContentFiles() {
  if (!harFile.empty()) SaveHar(harFile);
  if (!linksFile.empty()) SaveLinksFile();
  if (!htmlFile.empty()) SaveHtmlFiles();
  if (!cookiesFile.empty()) SaveCookiesFile();
  if (!notFoundFile.empty()) SaveNotFoundFile();
}

void CVeltraneReporting::SaveLinksFile() {
  const auto document = PageDocument();
  if (!document) return;
  const PageReadTimer timer(pageUnresponsive);
  std::vector<std::string> hrefs;
  for (const std::string& json : document->EvaluateInEveryFrame(report::kLinksScript)) {
    for (std::string& href : report::HrefsFromJson(json)) hrefs.push_back(std::move(href));
  }
  const std::string text = report::FormatLinksText(hrefs);
  if (!text.empty()) report::WriteNewFile(linksFile, text);
}

void CVeltraneReporting::SaveHtmlFiles() {
  std::string downloaded;
  {
    EngineGuard lock(engineLock);
    // Kept as text: it ends at its first zero byte.
    downloaded.assign(basePageBody.c_str(), strnlen(basePageBody.c_str(), basePageBody.size()));
  }
  if (!downloaded.empty()) report::WriteNewFile(htmlFile + "_page.html", downloaded);
  const auto document = PageDocument();
  if (!document) return;
  const PageReadTimer timer(pageUnresponsive);
  if (const auto rendered = document->Evaluate(report::kRenderedHtmlScript)) {
    report::WriteNewFile(htmlFile + "_dom.html", *rendered);
  }
}

void CVeltraneReporting::SaveCookiesFile() {
  const auto first = FirstBrowser();
  if (!first) return;
  const auto cookies = first->StoredCookies();
  if (!cookies) return;
  // Every site's cookies, sessions among them: for the owner's eyes only.
  report::WriteNewFile(cookiesFile + "_cookies.txt", report::FormatCookiesText(*cookies),
                       report::FileReaders::kOwnerOnly);
}

void CVeltraneReporting::SaveNotFoundFile() {
  std::string text;
  {
    EngineGuard lock(engineLock);
    text = report::FormatNotFoundText(base::UrlWithoutCredentials(eventUrl), WinInetRequests());
  }
  if (text.empty()) return;
  report::RecordWait wait = recordFileWait;
  wait.openLimit = kNotFoundOpenLimit;
  report::RecordFile file(notFoundFile, wait);
  if (!file.IsOpen()) {
    platform::Log("[Veltrane] *** Not-found file '%s' given up: %zu lines dropped\n", notFoundFile.c_str(),
                  static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
    return;
  }
  file.Append(report::Utf16LittleEndian(text));
}
