#include "shell/waterfall_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace watch {

const std::array<const char*, kCheckCount> kCheckNames = {"Cache Static", "Use a CDN",       "Combine CSS/JS",
                                                          "GZIP text",    "Compress Images", "Keep-Alive",
                                                          "Cookies",      "Minify JS",       "No ETags"};

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kDns: return "dns";
    case Phase::kConnect: return "connect";
    case Phase::kSsl: return "ssl";
    case Phase::kRequest: return "request";
    case Phase::kDownload: return "download";
  }
  return "";
}

namespace {

std::string Printf(const char* format, auto... values) {
  char text[256];
  snprintf(text, sizeof(text), format, values...);
  return text;
}

}  // namespace

std::vector<Segment> RowSegments(const WaterfallRow& row) {
  std::vector<Segment> segments;
  if (row.kind != RowKind::kRequest) return segments;
  int32_t at = row.startMs;
  auto add = [&](Phase phase, int32_t ms) {
    if (ms <= 0) return;
    segments.push_back({phase, at, at + ms});
    at += ms;
  };
  add(Phase::kDns, row.dnsMs);
  add(Phase::kConnect, row.connectMs);
  add(Phase::kSsl, row.sslMs);
  add(Phase::kRequest, row.ttfbMs);
  add(Phase::kDownload, row.downloadMs);
  return segments;
}

double TimeScale::X(int32_t ms) const {
  return left + width * static_cast<double>(std::clamp(ms, 0, spanMs)) / static_cast<double>(std::max(spanMs, 1));
}

int32_t ScaleSpanMs(const std::vector<WaterfallRow>& rows, const PageMarks& marks) {
  int32_t span = std::max({1, marks.documentCompleteMs, marks.startRenderMs, marks.domElementMs});
  for (const WaterfallRow& row : rows) {
    if (row.kind != RowKind::kRequest) continue;
    const std::vector<Segment> segments = RowSegments(row);
    span = std::max(span, segments.empty() ? row.startMs : segments.back().endMs);
  }
  return span;
}

std::string FormatSeconds(double seconds, double intervalSeconds) {
  if (intervalSeconds < 0.1 - 1e-9) return Printf("%0.2f", seconds);
  if (intervalSeconds < 1.0 - 1e-9) return Printf("%0.1f", seconds);
  return Printf("%0.0f", seconds);
}

std::vector<Tick> ScaleTicks(int32_t spanMs, int maxTicks) {
  std::vector<Tick> ticks;
  if (spanMs <= 0 || maxTicks <= 0) return ticks;
  // Round intervals: 1, 2 and 5 times a power of ten milliseconds.
  auto roundInterval = [&]() -> int64_t {
    for (int64_t power = 1;; power *= 10) {
      for (int64_t step : {1, 2, 5}) {
        if (spanMs / (step * power) <= maxTicks) return step * power;
      }
    }
  };
  const int32_t interval = static_cast<int32_t>(roundInterval());
  for (int32_t ms = interval; ms <= spanMs; ms += interval) {
    ticks.push_back({ms, FormatSeconds(ms / 1000.0, interval / 1000.0)});
  }
  return ticks;
}

std::string BarLabel(const WaterfallRow& row) { return Printf("%d ms", row.totalMs); }

std::string RowTooltip(const WaterfallRow& row) {
  std::string text = Printf("Time: %d ms", row.totalMs);
  std::string phases;
  if (row.dnsMs >= 0) phases += Printf("DNS: %d ms, ", row.dnsMs);
  if (row.connectMs >= 0) phases += Printf("Socket Connect: %d ms, ", row.connectMs);
  if (row.sslMs >= 0) phases += Printf("SSL: %d ms, ", row.sslMs);
  phases += Printf("Request time: %d ms, ", row.ttfbMs);
  phases += Printf("Content download: %d ms", row.downloadMs);
  text += " (" + phases + ")\n";
  text += Printf("Response Code: %d", row.status) + "\n";
  text += row.host + "\n";
  text += row.Url() + "\n";
  text += Printf("Socket ID: %d", row.socketId);
  return text;
}

std::string ScoreLabel(int32_t score) { return score < 0 ? "N/A" : Printf("%d%%", score); }

}  // namespace watch
