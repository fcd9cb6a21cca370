#pragma once
// The rows of the watch page's waterfall and checklist, as copies of what the engine's
// records held when the rows were taken, and their layout on a common time scale. Pure:
// the page, the PNG export and the tests all lay rows out through these functions.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace watch {

enum class Phase { kDns, kConnect, kSsl, kRequest, kDownload };
inline constexpr int kPhaseCount = 5;
const char* PhaseName(Phase phase);

// The checklist's checks, in the order of its cells.
inline constexpr int kCheckCount = 9;
extern const std::array<const char*, kCheckCount> kCheckNames;

enum class RowKind { kPage, kRequest };

struct WaterfallRow {
  RowKind kind = RowKind::kRequest;
  int32_t number = 0;  // the running row number (requests and page events)
  int32_t documentId = 0;
  std::string verb, scheme, host, object;
  int32_t status = -1;
  int32_t socketId = 0;
  uint32_t bytesIn = 0;
  std::string contentType;
  // Milliseconds from the measurement start; a phase of -1 did not happen.
  int32_t startMs = 0;
  int32_t dnsMs = -1, connectMs = -1, sslMs = -1;
  int32_t ttfbMs = 0, downloadMs = 0, totalMs = 0;
  // Score of each check (kCheckNames order): 0, 50, 100, or -1 when it does not apply.
  std::array<int32_t, kCheckCount> scores{-1, -1, -1, -1, -1, -1, -1, -1, -1};
  bool warning = false;  // a check flagged it, or it failed

  std::string Url() const { return scheme + "//" + host + object; }
};

// The page's marks, in milliseconds from the start; 0 when not reached.
struct PageMarks {
  int32_t documentCompleteMs = 0;
  int32_t startRenderMs = 0;
  int32_t domElementMs = 0;
};

struct Segment {
  Phase phase;
  int32_t startMs, endMs;  // on the measurement's clock
};

// The phases of a request one after the other from its start, each only when it lasted
// (DNS, connect and SSL may be absent; SSL is part of the connect time when both are given).
std::vector<Segment> RowSegments(const WaterfallRow& row);

// Maps milliseconds to pixels: 0 at `left`, `spanMs` at left + width.
struct TimeScale {
  int32_t spanMs = 1;
  double left = 0.0;
  double width = 1.0;
  double X(int32_t ms) const;
};

// The span of the scale: the end of the last request or mark, at least 1 ms.
int32_t ScaleSpanMs(const std::vector<WaterfallRow>& rows, const PageMarks& marks);

struct Tick {
  int32_t ms;
  std::string label;  // seconds
};
// Ticks at a round interval giving at most `maxTicks` ticks, labelled in seconds with as
// many decimals as the interval needs ("%0.2f", "%0.1f" or "%0.0f").
std::vector<Tick> ScaleTicks(int32_t spanMs, int maxTicks);
std::string FormatSeconds(double seconds, double intervalSeconds);

// The label beside a request's bar: its whole time, "%d ms".
std::string BarLabel(const WaterfallRow& row);
// What hovering a request shows.
std::string RowTooltip(const WaterfallRow& row);
// A page score as the checklist's header shows it: "%d%%", or "N/A" when not graded.
std::string ScoreLabel(int32_t score);

}  // namespace watch
