#pragma once
// Figures of how a page came into view: the visual progress of its progress frames and
// the Speed Index drawn from it, and the browser's own paint and layout-shift figures.
// Pure logic; the engine glue is in report/pictures.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "report/progress_frames.h"

namespace report {

// A frame's time and how far the picture has come from the first frame towards the last
// (0 to 1), measured as the distance of their colour histograms.
struct VisualProgress {
  int32_t offsetMs = 0;
  double progress = 0.0;
};

// The progress of each frame in time order. The first frame is the start: its time is 0
// and its progress 0. When the first and the last histograms do not differ, every later
// frame counts as complete.
std::vector<VisualProgress> VisualProgressOf(const std::vector<ProgressFrame>& frames);

struct SpeedFigures {
  // The area above the progress curve, in ms.
  int32_t speedIndex = 0;
  int32_t firstVisualChangeMs = 0;
  int32_t lastVisualChangeMs = 0;
  // The first frame with at least 85, 95 and 99 % of the progress.
  int32_t visuallyComplete85Ms = 0;
  int32_t visuallyComplete95Ms = 0;
  int32_t visuallyComplete99Ms = 0;
};
// All 0 for fewer than two frames (a picture that never changed).
SpeedFigures SpeedFiguresOf(const std::vector<VisualProgress>& progress);

// The largest sum of shifts within one session: shifts less than 1 s apart, spanning at
// most 5 s.
double CumulativeLayoutShift(std::vector<browser::LayoutShift> shifts);

// What the browser reports of the page's paints, in ms from the measurement's start.
struct BrowserPaintFigures {
  std::optional<int32_t> firstContentfulPaintMs;
  std::optional<int32_t> largestContentfulPaintMs;
  double cumulativeLayoutShift = 0.0;
};
// The entries' times moved from the page's time origin to the measurement's start (0 when
// earlier).
BrowserPaintFigures BrowserPaintFiguresOf(const browser::PagePaintEntries& entries, int64_t startTime,
                                          int64_t ticksPerMs);

// The "_visual.json" file: one JSON object with the speed figures and the frames' progress
// (when progress frames were made) and the browser's figures (when it gave them); a
// figure that is not known is null.
std::string FormatVisualJson(const std::optional<SpeedFigures>& speed, const std::vector<VisualProgress>& progress,
                             const std::optional<BrowserPaintFigures>& browser);

}  // namespace report
