// The page's paint entries (first contentful paint, largest contentful paint, layout
// shifts) and its body height, read over the protocol when the page is done.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "browser/chromium_browser.h"
#include "browser/main_document.h"
#include "browser/protocol_fields.h"
#include "platform/clock.h"

namespace browser {
namespace {

// Entries already recorded reach a new observer asynchronously; the timer bounds the wait
// for a page that has none of a type (no observer callback ever comes then).
constexpr char kReadPaintEntriesScript[] = R"JS((() => new Promise(resolve => {
  const out = {fcp: null, lcp: null, shifts: [], body: 0};
  const paint = performance.getEntriesByName('first-contentful-paint', 'paint')[0];
  if (paint) out.fcp = paint.startTime;
  const takers = {
    'largest-contentful-paint': entries => {
      if (entries.length) out.lcp = entries[entries.length - 1].startTime;
    },
    'layout-shift': entries => {
      for (const e of entries) if (!e.hadRecentInput) out.shifts.push([e.startTime, e.value]);
    },
  };
  const observers = [];
  for (const type of Object.keys(takers)) {
    try {
      const observer = new PerformanceObserver(list => takers[type](list.getEntries()));
      observer.observe({type, buffered: true});
      observers.push([observer, type]);
    } catch (e) {}
  }
  setTimeout(() => {
    for (const [observer, type] of observers) {
      takers[type](observer.takeRecords());
      observer.disconnect();
    }
    out.body = document.body ? document.body.scrollHeight : 0;
    resolve(out);
  }, 150);
}))())JS";

constexpr int kClockSamples = 3;

}  // namespace

std::optional<PagePaintEntries> ChromiumBrowser::ReadPaintEntries() {
  const std::string pageSession = PageSessionId();
  const std::string frameId = MainDocumentDecision()->MainFrameId();
  if (pageSession.empty() || frameId.empty()) return std::nullopt;
  Json result;
  std::string error;
  // One bound for the whole read: a page that hangs delays the results by no more.
  const auto deadline = std::chrono::steady_clock::now() + kDomTimeout;
  const auto left = [&deadline] {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  if (!session_.Call("Page.createIsolatedWorld", {{"frameId", frameId}, {"worldName", "loadprobe"}}, result, error,
                     left(), pageSession)) {
    return std::nullopt;
  }
  const Json context = result.value("executionContextId", Json());
  if (!context.is_number_integer()) return std::nullopt;

  // The page's clock counts from its time origin on the same monotonic clock as ours; the
  // origin is where performance.now() was read, taken from the quickest of a few round trips.
  PagePaintEntries entries;
  int64_t quickest = INT64_MAX;
  for (int i = 0; i < kClockSamples; ++i) {
    const int64_t before = platform::NowTicks();
    if (!session_.Call("Runtime.evaluate",
                       {{"expression", "performance.now()"}, {"contextId", context}, {"returnByValue", true}}, result,
                       error, left(), pageSession)) {
      return std::nullopt;
    }
    const int64_t after = platform::NowTicks();
    const double pageNowMs = NumberOf(result.value("result", Json::object()), "value", -1);
    if (pageNowMs < 0 || after - before >= quickest) continue;
    quickest = after - before;
    entries.timeOriginTicks = before + (after - before) / 2 - std::llround(pageNowMs * platform::kTicksPerMs);
  }
  if (quickest == INT64_MAX) return std::nullopt;

  if (!session_.Call("Runtime.evaluate",
                     {{"expression", kReadPaintEntriesScript},
                      {"contextId", context},
                      {"awaitPromise", true},
                      {"returnByValue", true}},
                     result, error, left(), pageSession)) {
    return std::nullopt;
  }
  const Json value = result.value("result", Json::object()).value("value", Json());
  if (!value.is_object()) return std::nullopt;
  const auto time = [&value](const char* name) -> std::optional<double> {
    const Json field = value.value(name, Json());
    if (!field.is_number() || !std::isfinite(field.get<double>()) || field.get<double>() < 0) return std::nullopt;
    return field.get<double>();
  };
  entries.firstContentfulPaintMs = time("fcp");
  entries.largestContentfulPaintMs = time("lcp");
  for (const Json& shift : value.value("shifts", Json::array())) {
    if (shift.is_array() && shift.size() == 2 && shift[0].is_number() && shift[1].is_number()) {
      entries.layoutShifts.push_back({shift[0].get<double>(), shift[1].get<double>()});
    }
  }
  const Json body = value.value("body", Json());
  if (body.is_number()) entries.bodyScrollHeight = static_cast<int>(std::clamp(body.get<double>(), 0.0, 1e9));
  return entries;
}

}  // namespace browser
