// The pictures of a page: screenshot files, progress frames and their histograms, the
// visual figures and the filmstrip, from pictures made up in the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/imaging.h"
#include "report/filmstrip.h"
#include "report/progress_frames.h"
#include "report/screenshots.h"
#include "report/visual_metrics.h"
#include "tests/report/reporting_harness.h"

namespace report {
namespace {

namespace fs = std::filesystem;
using platform::Image;
constexpr int64_t kMs = platform::kTicksPerMs;
constexpr int64_t kStart = 5000 * platform::kTickFrequency;

// A white picture with a block of colour over the given rows (counted from the top) and
// columns.
Image Picture(int width, int height, std::vector<std::tuple<int, int, int, int, Image::Rgb>> blocks = {}) {
  Image image(width, height);
  image.Fill({255, 255, 255});
  for (const auto& [top, bottom, left, right, colour] : blocks) {
    for (int fromTop = top; fromTop < bottom; ++fromTop) {
      for (int x = left; x < right; ++x) image.SetPixel(x, height - 1 - fromTop, colour);
    }
  }
  return image;
}

CapturedImage At(int64_t ms, Image image, int32_t kind = kCaptureProgress) {
  return CapturedImage{std::make_shared<const Image>(std::move(image)), kStart + ms * kMs, kind};
}

std::vector<int32_t> Numbers(const ProgressFrames& frames) {
  std::vector<int32_t> numbers;
  for (const ProgressFrame& frame : frames.frames) numbers.push_back(frame.number);
  return numbers;
}

TEST(ProgressFramesTest, FrameNumbersAreTenthsOfASecondRounded) {
  const std::pair<int64_t, int32_t> cases[] = {{-40, 0},   {0, 0},     {49, 0},     {50, 1},
                                               {1249, 12}, {1250, 13}, {15049, 150}};
  for (const auto& [ms, number] : cases) EXPECT_EQ(FrameNumber(ms), number) << ms;
  EXPECT_EQ(ProgressFrameFileName("r/1_progress_2", 12, "jpg"), "r/1_progress_2_0012.jpg");
  EXPECT_EQ(ProgressFrameFileName("r/1_progress", 0, "hist"), "r/1_progress_0000.hist");
}

TEST(ProgressFramesTest, FramesAre400WideFromWideCapturesElseHalfTheWidth) {
  struct Case {
    int width, height;
    FrameSize shrunk;
  };
  const Case cases[] = {{1024, 768, {400, 300}}, {600, 400, {300, 200}},   {802, 601, {400, 299}},
                        {801, 601, {400, 300}},  {1920, 1080, {400, 225}}, {1, 10, {0, 0}}};
  for (const Case& c : cases) EXPECT_EQ(ShrunkFrameSize(c.width, c.height), c.shrunk) << c.width << "x" << c.height;
}

TEST(ProgressFramesTest, ChangesInTheBottomRowsOrRightColumnsAreNoChange) {
  // 100 x 60: rows 0-24 (from the bottom) and columns 75-99 are not compared.
  const Image base = Picture(100, 60);
  struct Case {
    const char* what;
    int x, rowFromBottom;
    bool differs;
  };
  const Case cases[] = {{"bottom band", 10, 24, false},       {"right band", 75, 40, false},
                        {"corner of both", 99, 0, false},     {"just inside, bottom", 10, 25, true},
                        {"just inside, right", 74, 40, true}, {"top row", 0, 59, true}};
  for (const Case& c : cases) {
    Image changed = base;
    changed.SetPixel(c.x, c.rowFromBottom, {0, 0, 0});
    EXPECT_EQ(FramesDiffer(&base, changed), c.differs) << c.what;
  }
  EXPECT_TRUE(FramesDiffer(nullptr, base)) << "no previous frame";
  EXPECT_FALSE(FramesDiffer(&base, base));
  Image grey(100, 60, 8), greyChanged(100, 60, 8);
  greyChanged.Fill({9, 9, 9});
  EXPECT_FALSE(FramesDiffer(&grey, greyChanged)) << "fewer than 15 bits never differ";
  EXPECT_TRUE(FramesDiffer(&grey, base)) << "depths differ";
  Image low = Picture(100, 25), lowChanged = Picture(100, 25, {{0, 25, 0, 100, {1, 2, 3}}});
  EXPECT_FALSE(FramesDiffer(&low, lowChanged)) << "25 rows or fewer";
}

TEST(ProgressFramesTest, HistogramFileOfASmallPictureByteForByte) {
  // 27 x 27: only columns 0-1 of rows 25-26 (the top two) are counted, white left out.
  Image image(27, 27);  // black everywhere else, which is not counted either
  image.SetPixel(0, 25, {1, 2, 3});
  image.SetPixel(1, 25, {255, 255, 255});
  image.SetPixel(0, 26, {1, 2, 3});
  image.SetPixel(1, 26, {255, 0, 10});
  const auto array = [](std::map<int, int> counts) {
    std::string text = "[";
    for (int i = 0; i < 256; ++i) text += (i ? "," : "") + std::to_string(counts[i]);
    return text + "]";
  };
  EXPECT_EQ(HistogramJson(HistogramOf(image)), "{\"r\":" + array({{1, 2}, {255, 1}}) +
                                                   ",\"g\":" + array({{2, 2}, {0, 1}}) +
                                                   ",\"b\":" + array({{3, 2}, {10, 1}}) + "}");
  EXPECT_EQ(HistogramJson(HistogramOf(Picture(10, 10))).find_first_of(" \r\n"), std::string::npos);
}

TEST(ProgressFramesTest, SeriesOfCaptures) {
  // 200 x 160 captures become 100 x 80 frames; the compared area is their top 55 rows and
  // left 75 columns, i.e. the top 110 rows and left 150 columns of a capture.
  const Image blank = Picture(200, 160);
  const Image top = Picture(200, 160, {{0, 50, 0, 200, {200, 40, 40}}});
  const Image both = Picture(200, 160, {{0, 50, 0, 200, {200, 40, 40}}, {50, 100, 0, 200, {40, 40, 200}}});
  const Image bottomOnly = Picture(200, 160, {{120, 160, 0, 200, {0, 0, 0}}});
  const Image rightOnly = Picture(200, 160, {{0, 160, 160, 200, {0, 0, 0}}});
  struct Case {
    const char* what;
    std::vector<CapturedImage> captures;
    std::vector<int32_t> numbers;
    int32_t visuallyCompleteMs;
  };
  const Case cases[] = {
      {"never changes", {At(30, blank), At(400, blank), At(900, blank, kCaptureFullyLoaded)}, {0}, 0},
      {"two steps", {At(20, blank), At(510, top), At(800, top), At(1500, both), At(1900, both)}, {0, 5, 15}, 1500},
      {"a change at the bottom only", {At(0, blank), At(700, bottomOnly)}, {0}, 0},
      {"a change at the right only", {At(0, blank), At(700, rightOnly)}, {0}, 0},
      {"two changes with one number: the later stays", {At(0, blank), At(1210, top), At(1240, both)}, {0, 12}, 1240},
      {"before the start is at 0", {At(-300, blank), At(-100, top)}, {0}, 0},
      {"back to an earlier picture is a change", {At(0, blank), At(300, top), At(600, blank)}, {0, 3, 6}, 600},
      {"captures without a picture are left out",
       {CapturedImage{nullptr, kStart, kCaptureEmpty}, At(100, blank)},
       {0},
       0},
  };
  for (const Case& c : cases) {
    const ProgressFrames frames = MakeProgressFrames(c.captures, kStart, kMs);
    EXPECT_EQ(Numbers(frames), c.numbers) << c.what;
    EXPECT_EQ(frames.visuallyCompleteMs, c.visuallyCompleteMs) << c.what;
  }
  const ProgressFrames twice = MakeProgressFrames(cases[4].captures, kStart, kMs);
  ASSERT_EQ(twice.frames.size(), 2u);
  EXPECT_EQ(twice.frames[1].offsetMs, 1240);
  EXPECT_EQ(twice.frames[1].histogram, HistogramOf(MakeProgressFrames({At(0, both)}, kStart, kMs).frames[0].image));
}

TEST(ProgressFramesTest, LaterCapturesTakeTheFirstFramesSize) {
  const Image wider = Picture(300, 100, {{0, 100, 0, 300, {10, 20, 30}}});
  const ProgressFrames frames = MakeProgressFrames({At(0, Picture(200, 160)), At(500, wider)}, kStart, kMs);
  ASSERT_EQ(frames.frames.size(), 2u);
  const Image& fitted = frames.frames[1].image;
  EXPECT_EQ(fitted.width(), 100);
  EXPECT_EQ(fitted.height(), 80);
  // 150 x 50 after shrinking: cut at the right, extended with black at the bottom.
  EXPECT_EQ(fitted.GetPixel(99, 79).blue, 30);
  EXPECT_EQ(fitted.GetPixel(10, 0).blue, 0);
  EXPECT_EQ(fitted.GetPixel(10, 0).red, 0);
}

ProgressFrame FrameWith(int32_t offsetMs, std::map<int, uint32_t> redCounts) {
  ProgressFrame frame;
  frame.number = FrameNumber(offsetMs);
  frame.offsetMs = offsetMs;
  for (const auto& [value, count] : redCounts) frame.histogram.red[value] = count;
  return frame;
}

TEST(VisualMetricsTest, SpeedIndexOfKnownSeries) {
  struct Case {
    const char* what;
    std::vector<ProgressFrame> frames;
    SpeedFigures figures;
  };
  const Case cases[] = {
      {"complete in one step at 800 ms",
       {FrameWith(40, {}), FrameWith(800, {{200, 1000}})},
       {800, 800, 800, 800, 800, 800}},
      {"half at 500, the rest at 1500",
       {FrameWith(0, {}), FrameWith(500, {{200, 500}}), FrameWith(1500, {{200, 1000}})},
       {1000, 500, 1500, 1500, 1500, 1500}},
      {"90 % at 300, done at 2000",
       {FrameWith(0, {}), FrameWith(300, {{200, 900}}), FrameWith(2000, {{200, 1000}})},
       {300 + 170, 300, 2000, 300, 2000, 2000}},
      {"never changes", {FrameWith(0, {{7, 5}})}, {}},
      {"no frames", {}, {}},
      // The same colours, moved: the histograms cannot tell, so the change is complete.
      {"first and last alike", {FrameWith(0, {{7, 5}}), FrameWith(600, {{7, 5}})}, {600, 600, 600, 600, 600, 600}},
  };
  for (const Case& c : cases) {
    const SpeedFigures figures = SpeedFiguresOf(VisualProgressOf(c.frames));
    EXPECT_EQ(figures.speedIndex, c.figures.speedIndex) << c.what;
    EXPECT_EQ(figures.firstVisualChangeMs, c.figures.firstVisualChangeMs) << c.what;
    EXPECT_EQ(figures.lastVisualChangeMs, c.figures.lastVisualChangeMs) << c.what;
    EXPECT_EQ(figures.visuallyComplete85Ms, c.figures.visuallyComplete85Ms) << c.what;
    EXPECT_EQ(figures.visuallyComplete95Ms, c.figures.visuallyComplete95Ms) << c.what;
    EXPECT_EQ(figures.visuallyComplete99Ms, c.figures.visuallyComplete99Ms) << c.what;
  }
}

TEST(VisualMetricsTest, ProgressIsTheHistogramDistanceTravelled) {
  // Red 200 grows while red 100 shrinks: halfway by distance when half has moved.
  const auto progress = VisualProgressOf(
      {FrameWith(0, {{100, 400}}), FrameWith(250, {{100, 200}, {200, 200}}), FrameWith(900, {{200, 400}})});
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_DOUBLE_EQ(progress[0].progress, 0.0);
  EXPECT_DOUBLE_EQ(progress[1].progress, 0.5);
  EXPECT_DOUBLE_EQ(progress[2].progress, 1.0);
  // A frame further from the end than the start was counts as no progress, not less.
  const auto back =
      VisualProgressOf({FrameWith(0, {{100, 10}}), FrameWith(100, {{50, 500}}), FrameWith(200, {{100, 20}})});
  EXPECT_DOUBLE_EQ(back[1].progress, 0.0);
}

TEST(VisualMetricsTest, CumulativeLayoutShiftIsTheLargestSession) {
  struct Case {
    const char* what;
    std::vector<browser::LayoutShift> shifts;
    double cls;
  };
  const Case cases[] = {
      {"none", {}, 0.0},
      {"one", {{100, 0.1}}, 0.1},
      {"one session", {{100, 0.1}, {900, 0.05}}, 0.15},
      {"a second apart: two sessions", {{100, 0.1}, {1100, 0.05}}, 0.1},
      {"the larger later session", {{100, 0.1}, {2000, 0.2}, {2500, 0.05}}, 0.25},
      {"sessions end after 5 s",
       {{0, 0.1}, {900, 0.1}, {1800, 0.1}, {2700, 0.1}, {3600, 0.1}, {4500, 0.1}, {5400, 0.1}},
       0.6},
      {"out of order", {{900, 0.05}, {100, 0.1}}, 0.15},
  };
  for (const Case& c : cases) EXPECT_NEAR(CumulativeLayoutShift(c.shifts), c.cls, 1e-9) << c.what;
}

TEST(VisualMetricsTest, BrowserTimesCountFromTheStartAndTheFileNamesWhatIsUnknown) {
  browser::PagePaintEntries entries;
  entries.timeOriginTicks = kStart - 5 * kMs;  // navigation starts a little before the first request
  entries.firstContentfulPaintMs = 105.4;
  entries.layoutShifts = {{10, 0.25}};
  const BrowserPaintFigures figures = BrowserPaintFiguresOf(entries, kStart, kMs);
  EXPECT_EQ(figures.firstContentfulPaintMs, 100);
  EXPECT_FALSE(figures.largestContentfulPaintMs);
  EXPECT_DOUBLE_EQ(figures.cumulativeLayoutShift, 0.25);
  entries.firstContentfulPaintMs = 1.0;
  EXPECT_EQ(BrowserPaintFiguresOf(entries, kStart, kMs).firstContentfulPaintMs, 0) << "never before the start";

  const auto withEverything = nlohmann::json::parse(
      FormatVisualJson(SpeedFigures{1000, 500, 1500, 1500, 1500, 1500}, {{0, 0.0}, {500, 0.5}, {1500, 1.0}}, figures));
  EXPECT_EQ(withEverything["speedIndex"], 1000);
  EXPECT_EQ(withEverything["visuallyComplete95"], 1500);
  EXPECT_EQ(withEverything["visualProgress"][1]["progress"], 0.5);
  EXPECT_EQ(withEverything["firstContentfulPaint"], 100);
  EXPECT_TRUE(withEverything["largestContentfulPaint"].is_null());
  const auto withNothing = nlohmann::json::parse(FormatVisualJson(std::nullopt, {}, std::nullopt));
  for (const char* key :
       {"speedIndex", "firstVisualChange", "visuallyComplete85", "firstContentfulPaint", "cumulativeLayoutShift"}) {
    EXPECT_TRUE(withNothing[key].is_null()) << key;
  }
}

TEST(FilmstripTest, OneFrameWideEachWithItsTime) {
  std::vector<ProgressFrame> frames;
  const Image::Rgb colours[] = {{255, 255, 255}, {200, 40, 40}, {40, 40, 200}};
  for (int i = 0; i < 3; ++i) {
    ProgressFrame frame;
    frame.number = i * 5;
    frame.image = Image(100, 80);
    frame.image.Fill(colours[i]);
    frames.push_back(frame);
  }
  const Image strip = DrawFilmstrip(frames);
  const int gap = FilmstripLayout::kGap;
  ASSERT_EQ(strip.width(), 3 * (100 + gap) + gap);
  ASSERT_EQ(strip.height(), 80 + FilmstripLayout::kLabelHeight + 2 * gap);
  for (int i = 0; i < 3; ++i) {
    const int left = gap + i * (100 + gap);
    const Image::Rgb middle = strip.GetPixel(left + 50, strip.height() - 1 - (gap + 40));
    EXPECT_EQ(middle.red, colours[i].red) << i;
    EXPECT_EQ(middle.blue, colours[i].blue) << i;
    bool labelled = false;  // dark pixels of the time under the frame
    for (int y = 0; y < FilmstripLayout::kLabelHeight && !labelled; ++y) {
      for (int x = left; x < left + 100 && !labelled; ++x) labelled = strip.GetPixel(x, y).green < 100;
    }
    EXPECT_TRUE(labelled) << i;
  }
  EXPECT_EQ(FrameTimeLabel(0), "0.0s");
  EXPECT_EQ(FrameTimeLabel(15), "1.5s");
  EXPECT_EQ(FrameTimeLabel(123), "12.3s");
  EXPECT_TRUE(DrawFilmstrip({}).empty());
}

TEST(FilmstripTest, ManyFramesShrinkToFitCairosLargestSurface) {
  const FilmstripLayout layout = LayOutFilmstrip(200, 400, 300);
  EXPECT_LE(layout.width, FilmstripLayout::kMaxWidth);
  EXPECT_EQ(layout.width, 200 * (layout.frameWidth + FilmstripLayout::kGap) + FilmstripLayout::kGap);
  EXPECT_EQ(layout.frameHeight, 300 * layout.frameWidth / 400);
  EXPECT_EQ(LayOutFilmstrip(3, 400, 300).frameWidth, 400);
}

class ScreenshotFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("loadprobe-screenshots-" + std::to_string(getpid()));
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }
  static std::vector<uint8_t> Bytes(const fs::path& path) {
    const std::string text = report_test::ReadFile(path);
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  fs::path folder;
};

TEST_F(ScreenshotFileTest, FullJpegIs1024By768AndProgressivePngKeepsTheSize) {
  const Image capture = Picture(1280, 900, {{0, 100, 0, 1280, {200, 40, 40}}});
  ASSERT_TRUE(SaveJpegScreenshot(capture, folder / "full.jpg", true, 30));
  ASSERT_TRUE(SaveJpegScreenshot(capture, folder / "frame.jpg", false, 30));
  ASSERT_TRUE(SavePngScreenshot(capture, folder / "screen.png"));
  struct Case {
    const char* file;
    platform::ImageFormat format;
    int width, height;
  };
  const Case cases[] = {{"full.jpg", platform::ImageFormat::kJpeg, 1024, 768},
                        {"frame.jpg", platform::ImageFormat::kJpeg, 1280, 900},
                        {"screen.png", platform::ImageFormat::kPng, 1280, 900}};
  for (const Case& c : cases) {
    const auto decoded = platform::DecodeImage(Bytes(folder / c.file));
    ASSERT_TRUE(decoded) << c.file;
    EXPECT_EQ(decoded->format, c.format) << c.file;
    EXPECT_EQ(decoded->image.width(), c.width) << c.file;
    EXPECT_EQ(decoded->image.height(), c.height) << c.file;
  }
  // Progressive: a progressive frame header (SOF2) and more than one scan.
  int progressiveFrames = 0, scans = 0;
  platform::ForEachJpegSegment(Bytes(folder / "full.jpg"), [&](uint8_t marker, size_t, size_t) {
    progressiveFrames += marker == 0xC2;
    scans += marker == 0xDA;
    return true;
  });
  EXPECT_EQ(progressiveFrames, 1);
  EXPECT_GT(scans, 1);
  // The top stays on top through the resample.
  const auto full = platform::DecodeImage(Bytes(folder / "full.jpg"));
  EXPECT_GT(full->image.GetPixel(500, 767 - 20).red, 150);
  EXPECT_LT(full->image.GetPixel(500, 767 - 20).green, 100);
}

TEST_F(ScreenshotFileTest, QualityIsHeldTo100AndFailuresAreReported) {
  const Image capture = Picture(64, 48, {{0, 48, 0, 32, {10, 200, 30}}});
  EXPECT_TRUE(SaveJpegScreenshot(capture, folder / "best.jpg", false, 250));
  EXPECT_GT(fs::file_size(folder / "best.jpg"), 0u);
  EXPECT_FALSE(SaveJpegScreenshot(capture, folder / "missing" / "x.jpg", false, 30));
  EXPECT_FALSE(SaveJpegScreenshot(Image(), folder / "empty.jpg", true, 30));
  EXPECT_FALSE(SavePngScreenshot(Image(), folder / "empty.png"));
}

}  // namespace
}  // namespace report
