// The waterfall's row layout: phase boundaries on the time scale, the scale's ticks and
// labels, the hover text, and the size of the exported pictures.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shell/watch_state.h"
#include "shell/waterfall_drawing.h"
#include "shell/waterfall_layout.h"

namespace {

using watch::Phase;
using watch::RowKind;
using watch::WaterfallRow;

// A negative phase time means the phase did not happen, and totalMs counts it as 0. Request(0, -1,
// -1, -1, 5, 6) has a total of 11.
WaterfallRow Request(int32_t startMs, int32_t dns, int32_t connect, int32_t ssl, int32_t ttfb, int32_t download) {
  WaterfallRow row;
  row.scheme = "http:";
  row.host = "127.0.0.1";
  row.object = "/a.js";
  row.status = 200;
  row.socketId = 3;
  row.startMs = startMs;
  row.dnsMs = dns;
  row.connectMs = connect;
  row.sslMs = ssl;
  row.ttfbMs = ttfb;
  row.downloadMs = download;
  row.totalMs = std::max(dns, 0) + std::max(connect, 0) + std::max(ssl, 0) + ttfb + download;
  return row;
}

// One RowSegments case: a row and the phase segments expected from it, in order.
struct SegmentCase {
  const char* name;
  WaterfallRow row;
  std::vector<watch::Segment> expected;
};

// Segments are laid end to end from startMs. In the first case, 100 + 10 = 110, +20 = 130, +30 =
// 160, +40 = 200 and +50 = 250. Phases of 0 ms or -1 get no segment, and a row with no first byte
// gets none at all.
TEST(WaterfallLayout, PhasesFollowOneAnotherFromTheRequestsStart) {
  const std::vector<SegmentCase> cases = {
      {"every phase",
       Request(100, 10, 20, 30, 40, 50),
       {{Phase::kDns, 100, 110},
        {Phase::kConnect, 110, 130},
        {Phase::kSsl, 130, 160},
        {Phase::kRequest, 160, 200},
        {Phase::kDownload, 200, 250}}},
      {"a reused connection: no lookup, connect or handshake",
       Request(0, -1, -1, -1, 5, 7),
       {{Phase::kRequest, 0, 5}, {Phase::kDownload, 5, 12}}},
      {"a lookup of 0 ms draws nothing",
       Request(20, 0, 4, -1, 6, 0),
       {{Phase::kConnect, 20, 24}, {Phase::kRequest, 24, 30}}},
      {"no first byte yet", Request(3, -1, -1, -1, 0, 0), {}},
  };
  for (const SegmentCase& test : cases) {
    SCOPED_TRACE(test.name);
    const std::vector<watch::Segment> segments = watch::RowSegments(test.row);
    ASSERT_EQ(segments.size(), test.expected.size());
    for (size_t i = 0; i < segments.size(); ++i) {
      EXPECT_EQ(segments[i].phase, test.expected[i].phase);
      EXPECT_EQ(segments[i].startMs, test.expected[i].startMs);
      EXPECT_EQ(segments[i].endMs, test.expected[i].endMs);
    }
  }
  WaterfallRow page;
  page.kind = RowKind::kPage;
  // Page rows have no phases to draw.
  EXPECT_TRUE(watch::RowSegments(page).empty());
}

TEST(WaterfallLayout, TheScaleSpansTheLastRequestAndMarksAndMapsOntoPixels) {
  // The span is the latest request end. The second row ends at 200 + 100 + 700 = 1000, past the
  // first row's 100. The first mark, 1500, stretches it further, and no rows and no marks give 1,
  // not 0.
  const std::vector<WaterfallRow> rows = {Request(0, 10, 10, -1, 30, 50), Request(200, -1, -1, -1, 100, 700)};
  EXPECT_EQ(watch::ScaleSpanMs(rows, {}), 1000);
  EXPECT_EQ(watch::ScaleSpanMs(rows, {1500, 0, 0}), 1500);
  EXPECT_EQ(watch::ScaleSpanMs({}, {}), 1);

  // A span of 1000 ms mapped onto pixels 350 to 950, so 500 ms lands at 350 + 0.5 * 600 = 650, and
  // values outside the span are clamped to the ends.
  const watch::TimeScale scale{1000, 350.0, 600.0};
  EXPECT_DOUBLE_EQ(scale.X(0), 350.0);
  EXPECT_DOUBLE_EQ(scale.X(500), 650.0);
  EXPECT_DOUBLE_EQ(scale.X(1000), 950.0);
  EXPECT_DOUBLE_EQ(scale.X(2000), 950.0);  // nothing is drawn past the scale
  EXPECT_DOUBLE_EQ(scale.X(-5), 350.0);
}

TEST(WaterfallLayout, TicksAreRoundAndLabelledWithTheDecimalsTheirIntervalNeeds) {
  struct Case {
    int32_t spanMs;
    std::vector<std::string> labels;
  };
  // With at most 10 ticks, the interval is the smallest round step that fits. For 90 ms, 10 ms
  // gives 9 ticks. For 350 ms, 50 ms gives 7 ticks, the last falling on the span itself. Labels
  // are in seconds, with no tick at 0.
  const std::vector<Case> cases = {
      {90, {"0.01", "0.02", "0.03", "0.04", "0.05", "0.06", "0.07", "0.08", "0.09"}},  // 10 ms: "%0.2f"
      {350, {"0.05", "0.10", "0.15", "0.20", "0.25", "0.30", "0.35"}},                 // 50 ms
      {999, {"0.1", "0.2", "0.3", "0.4", "0.5", "0.6", "0.7", "0.8", "0.9"}},          // 100 ms: "%0.1f"
      {2600, {"0.5", "1.0", "1.5", "2.0", "2.5"}},
      {9000, {"1", "2", "3", "4", "5", "6", "7", "8", "9"}},  // 1 s: "%0.0f"
      {45000, {"5", "10", "15", "20", "25", "30", "35", "40", "45"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.spanMs);
    std::vector<std::string> labels;
    for (const watch::Tick& tick : watch::ScaleTicks(test.spanMs, 10)) labels.push_back(tick.label);
    EXPECT_EQ(labels, test.labels);
  }
  // A zero span has no ticks.
  EXPECT_TRUE(watch::ScaleTicks(0, 10).empty());
}

TEST(WaterfallLayout, LabelsAndHoverTextAreFormattedAsTheDialogShowsThem) {
  const WaterfallRow row = Request(0, 12, 34, 56, 78, 90);
  // The bar label is the total, 12 + 34 + 56 + 78 + 90 = 270 ms.
  EXPECT_EQ(watch::BarLabel(row), "270 ms");
  EXPECT_EQ(watch::RowTooltip(row),
            "Time: 270 ms (DNS: 12 ms, Socket Connect: 34 ms, SSL: 56 ms, Request time: 78 ms, "
            "Content download: 90 ms)\nResponse Code: 200\n127.0.0.1\nhttp://127.0.0.1/a.js\nSocket ID: 3");
  // Phases that did not happen are left out of the hover text.
  EXPECT_EQ(watch::RowTooltip(Request(0, -1, -1, -1, 5, 6)),
            "Time: 11 ms (Request time: 5 ms, Content download: 6 ms)\nResponse Code: 200\n127.0.0.1\n"
            "http://127.0.0.1/a.js\nSocket ID: 3");
  EXPECT_EQ(watch::ScoreLabel(75), "75%");
  // A negative score prints as N/A.
  EXPECT_EQ(watch::ScoreLabel(-1), "N/A");
}

// Check index 3 is the one labelled GZIP text. Its heading shows the page score of 50%, followed
// by each request below full score with its score and URL. The row scoring 100 everywhere is not
// listed, and a page score of -1 prints as N/A.
TEST(WaterfallLayout, TheOptimizationReportListsEachCheckWithTheRequestsBelowFull) {
  WaterfallRow good = Request(0, -1, -1, -1, 1, 1);
  good.object = "/good.js";
  good.scores.fill(100);
  WaterfallRow poor = Request(0, -1, -1, -1, 1, 1);
  poor.object = "/poor.js";
  poor.scores.fill(-1);
  poor.scores[3] = 0;  // GZIP text
  std::array<int32_t, watch::kCheckCount> page{};
  page.fill(-1);
  page[3] = 50;
  const std::string report = watch::FormatOptimizationReport({good, poor}, page);
  EXPECT_NE(report.find("GZIP text: 50%\n      0  http://127.0.0.1/poor.js\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Cache Static: N/A\n\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("good.js"), std::string::npos) << report;
}

// Width and height from a PNG's header.
std::pair<uint32_t, uint32_t> PngSize(const std::vector<uint8_t>& png) {
  // Reads a big-endian 32-bit word. In a PNG, the header's width and height sit at offsets 16 and
  // 20, after the 8-byte signature and the chunk's length and type.
  auto word = [&](size_t at) {
    return (uint32_t{png[at]} << 24) | (uint32_t{png[at + 1]} << 16) | (uint32_t{png[at + 2]} << 8) | png[at + 3];
  };
  // Anything too short to hold the header reads as 0 by 0.
  return png.size() < 24 ? std::pair<uint32_t, uint32_t>{0, 0} : std::pair{word(16), word(20)};
}

// One page row and five requests make 6 rows. With the two header rows and 2 extra pixels, a
// normal-font picture is kRowHeightNormal * 8 + 2 pixels high, in both views.
TEST(WaterfallDrawing, PicturesAre1000PixelsWideAndRowHeightTimesRowsPlusTwoHigh) {
  std::vector<WaterfallRow> rows;
  WaterfallRow page;
  page.kind = RowKind::kPage;
  rows.push_back(page);
  for (int i = 0; i < 5; ++i) rows.push_back(Request(i * 100, 5, 5, -1, 50, 100));
  for (bool small : {false, true}) {
    for (watch::View view : {watch::View::kWaterfall, watch::View::kChecklist}) {
      SCOPED_TRACE(std::string(small ? "small" : "normal") +
                   (view == watch::View::kWaterfall ? " waterfall" : " checklist"));
      watch::RowsPicture picture;
      picture.rows = &rows;
      picture.smallFont = small;
      picture.marks = {450, 120, 0};
      const std::vector<uint8_t> png = watch::DrawRowsPng(picture, view);
      ASSERT_GT(png.size(), 24u);
      const int rowHeight = small ? watch::kRowHeightSmall : watch::kRowHeightNormal;
      // The two header rows count as rows of the tree.
      EXPECT_EQ(PngSize(png), (std::pair<uint32_t, uint32_t>{1000, static_cast<uint32_t>(rowHeight * (6 + 2) + 2)}));
    }
  }
  // With no rows, only the two header rows remain.
  const std::vector<WaterfallRow> none;
  watch::RowsPicture empty;
  empty.rows = &none;
  EXPECT_EQ(PngSize(watch::DrawRowsPng(empty, watch::View::kWaterfall)),
            (std::pair<uint32_t, uint32_t>{1000, watch::kRowHeightNormal * 2 + 2}));
}

}  // namespace
