// The pictures of a real page load: screenshots, progress frames, the visually complete
// time, Speed Index, the filmstrip and the browser's own paint figures, from the real
// browser on a private display and pages of the test site that paint on a timetable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "e2e_harness.h"
#include "platform/imaging.h"
#include "test_site.h"

namespace {

namespace fs = std::filesystem;
using loadprobe::test_site::TestSite;

const char* const kScreenshots[] = {"_screen.png",       "_screen_full.jpg", "_screen_render.jpg",
                                    "_first_screen.jpg", "_screen_dom.jpg",  "_screen_doc.jpg"};

std::string ReadAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class PicturesTest : public e2e_test::LoadprobeTest {
 protected:
  PicturesTest() : LoadprobeTest("loadprobe-pictures") {}

  // Network quiet for 2 s ends the page: later than any paint of the pages used here.
  void RunPage(const std::string& url, bool everything, bool video) {
    const platform::RegistryKey configuration = Configuration();
    configuration.WriteDword("ABM", 1);
    configuration.WriteDword("Save Everything", everything ? 1 : 0);
    configuration.WriteDword("Capture Video", video ? 1 : 0);
    configuration.WriteDword("pngScreenShot", 1);
    WriteHandOff(url, 0, 60);
    ASSERT_EQ(WaitExit(Start(), std::chrono::seconds(120)), 0);
    ASSERT_EQ(Result(), 0u);
    ASSERT_EQ(Pages().size(), 1u);
  }

  fs::path File(const std::string& suffix) const { return ResultBase().string() + suffix; }

  // The numbers of the progress frames written.
  std::set<int> FrameNumbers() const {
    std::set<int> numbers;
    const std::regex name(R"(1__progress_(\d{4})\.jpg)");
    for (const auto& entry : fs::directory_iterator(ResultBase().parent_path())) {
      std::smatch match;
      const std::string file = entry.path().filename().string();
      if (std::regex_match(file, match, name)) numbers.insert(std::stoi(match[1]));
    }
    return numbers;
  }
  static bool HasNear(const std::set<int>& numbers, int wanted) {
    return numbers.lower_bound(wanted - 1) != numbers.upper_bound(wanted + 3);
  }
  std::optional<platform::DecodedImage> Decoded(const std::string& suffix) const {
    const std::string bytes = ReadAll(File(suffix));
    return platform::DecodeImage(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
};

TEST_F(PicturesTest, TwoPaintsGiveTheirFramesVisuallyCompleteSpeedIndexAndAFilmstrip) {
  TestSite site;
  RunPage(site.HttpUrl("/paint-steps/500,1500"), true, true);

  // Frames are taken every 100 ms once the page paints: a paint shows in the next one or two.
  const std::set<int> numbers = FrameNumbers();
  EXPECT_TRUE(numbers.count(0)) << "the start";
  EXPECT_TRUE(HasNear(numbers, 5)) << "the first block";
  EXPECT_TRUE(HasNear(numbers, 15)) << "the second block";
  for (int number : numbers) {
    char histogram[32];
    snprintf(histogram, sizeof(histogram), "_progress_%04d.hist", number);
    EXPECT_TRUE(fs::exists(File(histogram))) << histogram;
  }

  // The page shows its second block 1.5 s after its navigation started, or later when a
  // busy machine holds its timer up: the request it makes as it shows it says when.
  const auto pages = Pages();
  ASSERT_FALSE(pages.empty());
  const int visuallyComplete = std::stoi(pages[0].at("Visually Complete (ms)"));
  int shownMs = -1;
  for (const auto& request : Requests()) {
    if (request.at("URL").find("shown-step1") != std::string::npos) shownMs = std::stoi(request.at("Start Time (ms)"));
  }
  ASSERT_GE(shownMs, 1400) << "the second block's request";
  EXPECT_GE(visuallyComplete, 1500);
  EXPECT_GE(visuallyComplete, shownMs - 20);
  // The frame that shows it is the first or the second taken from then on (one taken as the
  // block is drawn may not show it yet). Counted in frames, not milliseconds: a busy or
  // instrumented build takes fewer frames, never later ones.
  const int shownFrom = std::max(shownMs, 1500);
  int framesBefore = 0;
  for (int number : numbers) framesBefore += number * 100 >= shownFrom - 20 && number * 100 < visuallyComplete;
  EXPECT_LE(framesBefore, 1) << "visually complete " << visuallyComplete << ", shown at " << shownFrom;

  const auto visual = nlohmann::json::parse(ReadAll(File("_visual.json")));
  ASSERT_TRUE(visual["speedIndex"].is_number()) << visual.dump();
  EXPECT_GT(visual["speedIndex"].get<int>(), 500);
  EXPECT_LT(visual["speedIndex"].get<int>(), 1500);
  EXPECT_EQ(visual["lastVisualChange"], visuallyComplete);

  const auto strip = Decoded("_filmstrip.png");
  ASSERT_TRUE(strip);
  const auto frame = Decoded("_progress_0000.jpg");
  ASSERT_TRUE(frame);
  EXPECT_EQ(strip->image.width(), static_cast<int>(numbers.size()) * (frame->image.width() + 8) + 8);
}

TEST_F(PicturesTest, TheBrowsersFirstContentfulPaintAgreesWithStartRender) {
  TestSite site;
  // A paragraph of text on white, shown in one paint: the browser's first contentful paint
  // (text, not a coloured box) and the first paint seen on the screen are one.
  RunPage(site.HttpUrl("/file/once.html"), true, false);
  const auto pages = Pages();
  ASSERT_FALSE(pages.empty());
  const int startRender = std::stoi(pages[0].at("Time to Start Render (ms)"));
  const auto visual = nlohmann::json::parse(ReadAll(File("_visual.json")));
  ASSERT_TRUE(visual["firstContentfulPaint"].is_number()) << visual.dump();
  EXPECT_NEAR(visual["firstContentfulPaint"].get<int>(), startRender, 50);
  ASSERT_TRUE(visual["largestContentfulPaint"].is_number()) << visual.dump();
  EXPECT_GE(visual["largestContentfulPaint"].get<int>(), visual["firstContentfulPaint"].get<int>());
  EXPECT_EQ(visual["cumulativeLayoutShift"], 0.0);
  EXPECT_TRUE(visual["speedIndex"].is_null()) << "no video, no frames";
}

// A page that fills its window at once (the first screen) and whose last block is the DOM
// element waited for.
TEST_F(PicturesTest, SixScreenshotsWithSaveEverythingAndNoneWithout) {
  TestSite site;
  Configuration().WriteString("DOM Element ID", "step3");
  RunPage(site.HttpUrl("/paint-steps/0,0,0,300"), true, false);
  for (const char* name : kScreenshots) EXPECT_TRUE(fs::exists(File(name))) << name;
  const auto full = Decoded("_screen_full.jpg");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->image.width(), 1024);
  EXPECT_EQ(full->image.height(), 768);
  const auto png = Decoded("_screen.png");
  ASSERT_TRUE(png);
  const auto pages = Pages();
  ASSERT_FALSE(pages.empty());
  EXPECT_EQ(std::to_string(png->image.height()), pages[0].at("Viewport Height"));
  EXPECT_GT(std::stoi(pages[0].at("Body Height")), 0);

  fs::remove_all(ResultBase().parent_path());
  HandOff().DeleteValue("Result");
  Configuration().WriteString("DOM Element ID", "step3");
  RunPage(site.HttpUrl("/paint-steps/0,0,0,300"), false, true);
  for (const char* name : kScreenshots) EXPECT_FALSE(fs::exists(File(name))) << name;
  EXPECT_TRUE(FrameNumbers().empty());
  EXPECT_FALSE(fs::exists(File("_visual.json")));
  EXPECT_FALSE(fs::exists(File("_filmstrip.png")));
}

}  // namespace
