/*
 * Turns a page's progress frames into visual progress points by comparing colour histograms, then
 * derives the Speed Index and visual-change times from those points. It also moves the browser's
 * paint entries and layout shifts onto the measurement's clock and writes everything as the
 * _visual.json object. Each step is a pure function: VisualProgressOf feeds SpeedFiguresOf, and
 * both outputs go to FormatVisualJson together with the result of BrowserPaintFiguresOf.
 */
#include "report/visual_metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace report {
namespace {

// Sum of the absolute per-bin differences over the three channels. The loop counts bins by a's red
// channel, so both histograms need the same bin count. Example: red bins 5,0 against 2,3 add 3+3 =
// 6.
int64_t HistogramDistance(const ColourHistogram& a, const ColourHistogram& b) {
  int64_t distance = 0;
  for (size_t i = 0; i < a.red.size(); ++i) {
    distance += std::llabs(int64_t{a.red[i]} - int64_t{b.red[i]});
    distance += std::llabs(int64_t{a.green[i]} - int64_t{b.green[i]});
    distance += std::llabs(int64_t{a.blue[i]} - int64_t{b.blue[i]});
  }
  return distance;
}

// The first frame at or past the fraction of the progress.
int32_t ReachedAt(const std::vector<VisualProgress>& progress, double fraction) {
  // Starts at 1 so that the start point, whose progress is 0, never counts. When no frame reaches
  // the fraction, the last frame's time is used. progress must not be empty, because back() is
  // read.
  for (size_t i = 1; i < progress.size(); ++i) {
    if (progress[i].progress >= fraction) return progress[i].offsetMs;
  }
  return progress.back().offsetMs;
}

}  // namespace

std::vector<VisualProgress> VisualProgressOf(const std::vector<ProgressFrame>& frames) {
  std::vector<const ProgressFrame*> ordered;
  for (const ProgressFrame& frame : frames) ordered.push_back(&frame);
  if (ordered.empty()) return {};
  // The first frame stays first as the start whatever its time. Only the rest are sorted, and
  // stably, so frames with equal times keep their input order.
  std::stable_sort(ordered.begin() + 1, ordered.end(),
                   [](const ProgressFrame* a, const ProgressFrame* b) { return a->offsetMs < b->offsetMs; });
  const ColourHistogram& first = ordered.front()->histogram;
  const ColourHistogram& last = ordered.back()->histogram;
  const int64_t total = HistogramDistance(first, last);
  // The start point gets time 0, not the first frame's own offset.
  std::vector<VisualProgress> progress{{0, 0.0}};
  for (size_t i = 1; i < ordered.size(); ++i) {
    double done = 1.0;
    if (total > 0) {
      // Example: if first and last differ by 100 and this frame is 25 from the last, done is 0.75.
      // A frame further from the last than the first was would go below 0, which the clamp
      // prevents.
      done = 1.0 - static_cast<double>(HistogramDistance(ordered[i]->histogram, last)) / static_cast<double>(total);
    }
    progress.push_back({ordered[i]->offsetMs, std::clamp(done, 0.0, 1.0)});
  }
  return progress;
}

SpeedFigures SpeedFiguresOf(const std::vector<VisualProgress>& progress) {
  SpeedFigures figures;
  if (progress.size() < 2) return figures;
  double area = 0.0;
  for (size_t i = 1; i < progress.size(); ++i) {
    // Each step adds a rectangle: the interval times the progress still missing at the earlier
    // point. Example: points (0,0), (1000,0.5), (2000,1) give 1000×1 + 1000×0.5 = 1500.
    area += (progress[i].offsetMs - progress[i - 1].offsetMs) * (1.0 - progress[i - 1].progress);
  }
  figures.speedIndex = static_cast<int32_t>(std::lround(area));
  // progress[1] is the first frame after the start; the size check above guarantees it exists.
  figures.firstVisualChangeMs = progress[1].offsetMs;
  figures.lastVisualChangeMs = progress.back().offsetMs;
  figures.visuallyComplete85Ms = ReachedAt(progress, 0.85);
  figures.visuallyComplete95Ms = ReachedAt(progress, 0.95);
  figures.visuallyComplete99Ms = ReachedAt(progress, 0.99);
  return figures;
}

double CumulativeLayoutShift(std::vector<browser::LayoutShift> shifts) {
  std::stable_sort(shifts.begin(), shifts.end(),
                   [](const browser::LayoutShift& a, const browser::LayoutShift& b) { return a.startMs < b.startMs; });
  double largest = 0.0, session = 0.0, sessionStart = 0.0, previous = 0.0;
  bool open = false;
  for (const browser::LayoutShift& shift : shifts) {
    // !(value > 0) also catches NaN, so zero, negative, NaN and infinite shifts are all skipped.
    if (!(shift.value > 0.0) || !std::isfinite(shift.value)) continue;
    // A new session begins at the first shift, after a gap of 1000 ms or more, or once the shift
    // starts over 5000 ms after the session began. Example: shifts at 0, 800 and 1900 ms split
    // before 1900, since 1900 − 800 = 1100.
    if (!open || shift.startMs - previous >= 1000.0 || shift.startMs - sessionStart > 5000.0) {
      session = 0.0;
      sessionStart = shift.startMs;
      open = true;
    }
    session += shift.value;
    previous = shift.startMs;
    largest = std::max(largest, session);
  }
  return largest;
}

BrowserPaintFigures BrowserPaintFiguresOf(const browser::PagePaintEntries& entries, int64_t startTime,
                                          int64_t ticksPerMs) {
  const auto fromStart = [&](const std::optional<double>& ms) -> std::optional<int32_t> {
    if (!ms || ticksPerMs <= 0) return std::nullopt;
    // Example: time origin 1000 ticks, 10 ticks per ms, an entry at 50 ms and a start of 1200
    // ticks give 1000 + 500 − 1200 = 300 ticks, which is 30 ms. The clamp keeps earlier entries at
    // 0 and keeps the result within int32.
    const double ticks = static_cast<double>(entries.timeOriginTicks) + *ms * static_cast<double>(ticksPerMs) -
                         static_cast<double>(startTime);
    return static_cast<int32_t>(std::clamp(std::round(ticks / static_cast<double>(ticksPerMs)), 0.0, 2e9));
  };
  BrowserPaintFigures figures;
  figures.firstContentfulPaintMs = fromStart(entries.firstContentfulPaintMs);
  figures.largestContentfulPaintMs = fromStart(entries.largestContentfulPaintMs);
  figures.cumulativeLayoutShift = CumulativeLayoutShift(entries.layoutShifts);
  return figures;
}

std::string FormatVisualJson(const std::optional<SpeedFigures>& speed, const std::vector<VisualProgress>& progress,
                             const std::optional<BrowserPaintFigures>& browser) {
  using nlohmann::json;
  json out = json::object();
  // A value is passed even when it is not known, but only a known figure is written; the rest
  // become JSON null.
  const auto figure = [](bool known, auto value) { return known ? json(value) : json(nullptr); };
  out["speedIndex"] = figure(speed.has_value(), speed ? speed->speedIndex : 0);
  out["firstVisualChange"] = figure(speed.has_value(), speed ? speed->firstVisualChangeMs : 0);
  out["lastVisualChange"] = figure(speed.has_value(), speed ? speed->lastVisualChangeMs : 0);
  out["visuallyComplete85"] = figure(speed.has_value(), speed ? speed->visuallyComplete85Ms : 0);
  out["visuallyComplete95"] = figure(speed.has_value(), speed ? speed->visuallyComplete95Ms : 0);
  out["visuallyComplete99"] = figure(speed.has_value(), speed ? speed->visuallyComplete99Ms : 0);
  json frames = json::array();
  for (const VisualProgress& point : progress) {
    // Progress is rounded to three decimals; the layout shift below is rounded to four.
    frames.push_back({{"ms", point.offsetMs}, {"progress", std::round(point.progress * 1000.0) / 1000.0}});
  }
  out["visualProgress"] = std::move(frames);
  const bool fcp = browser && browser->firstContentfulPaintMs;
  const bool lcp = browser && browser->largestContentfulPaintMs;
  out["firstContentfulPaint"] = figure(fcp, fcp ? *browser->firstContentfulPaintMs : 0);
  out["largestContentfulPaint"] = figure(lcp, lcp ? *browser->largestContentfulPaintMs : 0);
  out["cumulativeLayoutShift"] =
      figure(browser.has_value(), browser ? std::round(browser->cumulativeLayoutShift * 10000.0) / 10000.0 : 0.0);
  return out.dump() + "\n";
}

}  // namespace report
