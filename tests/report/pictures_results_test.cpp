// The engine's pictures of a page in its result set: which screenshot files a test writes,
// the progress frames, the page record's visually complete time and heights, the
// filmstrip and the visual figures.
#include <map>
#include <nlohmann/json.hpp>

#include "platform/imaging.h"
#include "report/filmstrip.h"
#include "tests/report/reporting_harness.h"

namespace report_test {
namespace {

namespace fs = std::filesystem;
using platform::Image;
constexpr int64_t kMs = platform::kTicksPerMs;

Image Screen(int width, int height, int paintedRowsFromTop) {
  Image image(width, height);
  image.Fill({255, 255, 255});
  for (int fromTop = 0; fromTop < paintedRowsFromTop; ++fromTop) {
    for (int x = 0; x < width; ++x) image.SetPixel(x, height - 1 - fromTop, {200, 40, 40});
  }
  return image;
}

class PicturesResultsTest : public ReportingTest {
 protected:
  void LoadPage() {
    StartMeasuredPage();
    AddTrackedRequest({.startMs = 0, .sendMs = 10, .firstByteMs = 60, .endMs = 100, .basePage = true});
    CompleteDocumentAt(300);
    engine->WaitForQueuedCaptures();
  }
  void Capture(int64_t ms, int32_t kind, Image image) {
    engine->AddCapturedImage(
        CapturedImage{std::make_shared<const Image>(std::move(image)), engine->startTime + ms * kMs, kind});
  }
  bool Exists(const std::string& suffix) const { return fs::exists(base + suffix); }
  std::optional<platform::DecodedImage> Decoded(const std::string& suffix) const {
    const std::string bytes = ReadFile(base + suffix);
    return platform::DecodeImage(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  // The last page record by column name (the file has a header with "Save Everything").
  std::map<std::string, std::string> PageRecord() const {
    const auto lines = Lines(ReadFile(PagePath()));
    std::map<std::string, std::string> record;
    if (lines.size() < 2) return record;
    const auto names = Fields(lines.front());
    const auto values = Fields(lines.back());
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) record[names[i]] = values[i];
    return record;
  }
};

TEST_F(PicturesResultsTest, ScreenshotsOfEachKindWithSaveEverythingOnly) {
  const char* const kAll[] = {"_screen.png",       "_screen_full.jpg", "_screen_render.jpg",
                              "_first_screen.jpg", "_screen_dom.jpg",  "_screen_doc.jpg"};
  struct Case {
    const char* what;
    bool saveEverything, png, noImages;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"everything, with the PNG", true, true, false, {std::begin(kAll), std::end(kAll)}},
      {"everything, no PNG", true, false, false, {std::begin(kAll) + 1, std::end(kAll)}},
      {"no images", true, true, true, {}},
      {"not everything", false, true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(results);
    WriteConfiguration("Save Everything", c.saveEverything);
    WriteConfiguration("pngScreenShot", c.png);
    WriteConfiguration("No Images", c.noImages);
    browser->paintEntries = browser::PagePaintEntries{};
    browser->paintEntries->bodyScrollHeight = 2400;
    LoadPage();
    for (int32_t kind : {kCaptureStartRender, kCaptureFirstScreen, kCaptureDocumentComplete, kCaptureDomElement,
                         kCaptureFullyLoaded}) {
      Capture(100 * kind, kind, Screen(1280, 900, 10 * kind));
    }
    engine->SaveResults();
    for (const char* name : kAll) {
      const bool wanted = std::find(c.written.begin(), c.written.end(), name) != c.written.end();
      EXPECT_EQ(Exists(name), wanted) << name;
    }
    if (!c.written.empty()) {
      EXPECT_EQ(Decoded("_screen_full.jpg")->image.width(), 1024);
      EXPECT_EQ(Decoded("_screen_full.jpg")->image.height(), 768);
      EXPECT_EQ(Decoded("_screen_doc.jpg")->image.width(), 1024);
      EXPECT_EQ(engine->viewportHeight, 900);
      EXPECT_EQ(engine->bodyHeight, 2400);
      const auto record = PageRecord();
      EXPECT_EQ(record.at("Viewport Height"), "900");
      EXPECT_EQ(record.at("Body Height"), "2400");
    }
    if (c.png) {
      if (auto png = Decoded("_screen.png")) {
        EXPECT_EQ(png->image.width(), 1280) << "the PNG keeps the captured size";
        EXPECT_EQ(png->image.height(), 900);
      }
    }
    engine.reset();
  }
}

TEST_F(PicturesResultsTest, ProgressFramesVisuallyCompleteFilmstripAndVisualFigures) {
  WriteConfiguration("Save Everything", 1);
  WriteConfiguration("Capture Video", 1);
  LoadPage();
  browser->paintEntries = browser::PagePaintEntries{};
  browser->paintEntries->timeOriginTicks = engine->startTime - 3 * kMs;
  browser->paintEntries->firstContentfulPaintMs = 523;
  browser->paintEntries->largestContentfulPaintMs = 1503;
  Capture(0, kCaptureProgress, Screen(1024, 768, 0));
  Capture(500, kCaptureProgress, Screen(1024, 768, 300));
  Capture(520, kCaptureStartRender, Screen(1024, 768, 300));
  Capture(1500, kCaptureProgress, Screen(1024, 768, 600));
  Capture(1900, kCaptureFullyLoaded, Screen(1024, 768, 600));
  engine->SaveResults();

  const std::string progress = base + "_progress";
  for (const char* number : {"0000", "0005", "0015"}) {
    EXPECT_TRUE(fs::exists(progress + "_" + number + ".jpg")) << number;
    EXPECT_TRUE(fs::exists(progress + "_" + number + ".hist")) << number;
  }
  size_t frameFiles = 0;
  for (const auto& entry : fs::directory_iterator(results / "run1")) {
    frameFiles += entry.path().filename().string().starts_with("test_1_progress_");
  }
  EXPECT_EQ(frameFiles, 6u) << "only the frames that changed";
  const auto frame =
      platform::DecodeImage(std::span(reinterpret_cast<const uint8_t*>(ReadFile(progress + "_0005.jpg").data()),
                                      ReadFile(progress + "_0005.jpg").size()));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->image.width(), 400);
  EXPECT_EQ(frame->image.height(), 300);
  EXPECT_EQ(PageRecord().at("Visually Complete (ms)"), "1500");

  const auto strip = Decoded("_filmstrip.png");
  ASSERT_TRUE(strip);
  EXPECT_EQ(strip->image.width(), 3 * (400 + report::FilmstripLayout::kGap) + report::FilmstripLayout::kGap);

  const auto visual = nlohmann::json::parse(ReadFile(base + "_visual.json"));
  // Half of the final picture at 500 ms, the rest at 1500 ms (within the blur of the shrink).
  EXPECT_NEAR(visual["speedIndex"].get<int>(), 1000, 15);
  EXPECT_EQ(visual["firstVisualChange"], 500);
  EXPECT_EQ(visual["lastVisualChange"], 1500);
  EXPECT_EQ(visual["firstContentfulPaint"], 520);
  EXPECT_EQ(visual["largestContentfulPaint"], 1500);
  EXPECT_EQ(browser->paintEntryReads, 1) << "read once for the heights and the figures";
}

TEST_F(PicturesResultsTest, WithoutVideoTheFiguresAreTheBrowsersAndTheSpeedOnesNull) {
  WriteConfiguration("Save Everything", 1);
  LoadPage();
  Capture(0, kCaptureProgress, Screen(1024, 768, 0));
  Capture(500, kCaptureProgress, Screen(1024, 768, 300));
  engine->SaveResults();
  EXPECT_FALSE(Exists("_progress_0000.jpg"));
  EXPECT_FALSE(Exists("_filmstrip.png"));
  EXPECT_EQ(PageRecord().at("Visually Complete (ms)"), "0");
  const auto visual = nlohmann::json::parse(ReadFile(base + "_visual.json"));
  EXPECT_TRUE(visual["speedIndex"].is_null());
  EXPECT_TRUE(visual["firstContentfulPaint"].is_null()) << "the fake browser gave no entries";
}

}  // namespace
}  // namespace report_test
