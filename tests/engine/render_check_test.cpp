// Start render and first screen decided from captured images of the browser window.
#include "tests/engine/engine_harness.h"

namespace engine_test {
namespace {

constexpr platform::Image::Rgb kWhite{255, 255, 255};
constexpr platform::Image::Rgb kBlack{0, 0, 0};

// Paints one pixel at a row counted from the top of the picture.
void PaintFromTop(platform::Image& image, int x, int rowFromTop) {
  image.SetPixel(x, image.height() - 1 - rowFromTop, kBlack);
}

platform::Image White(int width, int height, int bits = 24) {
  platform::Image image(width, height, bits);
  image.Fill(kWhite);
  return image;
}

TEST(FirstScreenTest, NeedsTheUpperGridAndTwoRowsOfTheLowerBand) {
  // 200 x 200: limit = 153, row step 19, column step 21; lower band rows 165, 162, ...
  struct Case {
    const char* name;
    std::function<void(platform::Image&)> paint;
    bool passes;
  } cases[] = {
      {"all white", [](platform::Image&) {}, false},
      {"upper 90 % only",
       [](platform::Image& i) {
         PaintFromTop(i, 21, 19);
         PaintFromTop(i, 63, 152);
       },
       false},
      {"grid point and two band rows",
       [](platform::Image& i) {
         PaintFromTop(i, 21, 19);
         PaintFromTop(i, 13, 165);
         PaintFromTop(i, 19, 162);
       },
       true},
      {"grid point and one band row",
       [](platform::Image& i) {
         PaintFromTop(i, 21, 19);
         PaintFromTop(i, 13, 165);
       },
       false},
      {"band rows but nothing on the grid",
       [](platform::Image& i) {
         PaintFromTop(i, 20, 19);
         PaintFromTop(i, 13, 165);
         PaintFromTop(i, 19, 162);
       },
       false},
      {"later band rows start at column 10",
       [](platform::Image& i) {
         PaintFromTop(i, 42, 38);
         PaintFromTop(i, 10, 159);
         PaintFromTop(i, 16, 156);
       },
       true},
      {"a column between the tested ones",
       [](platform::Image& i) {
         PaintFromTop(i, 21, 19);
         PaintFromTop(i, 14, 165);
         PaintFromTop(i, 20, 162);
       },
       false},
  };
  for (const auto& c : cases) {
    platform::Image image = White(200, 200);
    c.paint(image);
    EXPECT_EQ(CTestState::IsFirstScreenPainted(image), c.passes) << c.name;
  }
}

TEST(FirstScreenTest, ALightPixelDoesNotCountAsPainted) {
  platform::Image image = White(200, 200);
  platform::Image::Rgb light{220, 220, 220};  // sums to 660, above the 650 threshold
  for (auto [x, row] : {std::pair{21, 19}, {13, 165}, {19, 162}}) image.SetPixel(x, 199 - row, light);
  EXPECT_FALSE(CTestState::IsFirstScreenPainted(image));
}

TEST(FirstScreenTest, AnEightBitImageNeverPasses) {
  platform::Image image(200, 200, 8);
  EXPECT_FALSE(CTestState::IsFirstScreenPainted(image));
}

class RenderStartTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    CreateEngine();
    windows.contentWindow = 7;
    StartPage();
    AddRequest(false);
    engine->FindBrowserWindow();
  }
  std::vector<int32_t> CaptureKinds() {
    std::vector<int32_t> kinds;
    for (const auto& capture : engine->capturedImages) kinds.push_back(capture.kind);
    return kinds;
  }
};

TEST_F(RenderStartTest, AWhitePageIsNotRendered) {
  windows.screen = White(300, 200);
  engine->OnWindowPainted(0, 0, 300, 200);
  EXPECT_EQ(engine->startRenderTime, 0);
  EXPECT_TRUE(CaptureKinds().empty());
}

// The capture is the viewport alone: only the scroll bars' strips along the right and
// bottom edges are left out.
TEST_F(RenderStartTest, PaintOutsideTheScrollBarStripsStartsRender) {
  struct Case {
    int x, rowFromBottom;
    bool renders;
  } cases[] = {
      {0, 100, true},                       // the left edge
      {269, 100, true},                     // bytes 807..809, the last ones scanned
      {270, 100, false},                    // the right strip
      {100, 29, false},                     // the bottom strip
      {100, 30, true},   {100, 199, true},  // the top row
      {0, 199, true},                       // text in the top left corner of a tiny page
  };
  for (const auto& c : cases) {
    engine->renderStartFound = false;
    engine->startRenderTime = 0;
    engine->capturedImages.clear();
    platform::Image image = White(300, 200);
    image.SetPixel(c.x, c.rowFromBottom, kBlack);
    windows.screen = image;
    Advance(10);
    engine->OnWindowPainted(0, 0, 300, 200);
    EXPECT_EQ(engine->startRenderTime != 0, c.renders) << c.x << "," << c.rowFromBottom;
  }
}

TEST_F(RenderStartTest, FirstPaintFixesRenderStartAndALaterFullPaintTheFirstScreen) {
  platform::Image partial = White(200, 200);
  partial.SetPixel(100, 100, kBlack);
  windows.screen = partial;
  Advance(50);
  int64_t renderAt = now;
  engine->OnWindowPainted(0, 0, 200, 200);
  EXPECT_EQ(engine->startRenderTime, renderAt);
  EXPECT_EQ(engine->firstScreenTime, 0);

  platform::Image full = White(200, 200);
  for (int row = 0; row < 200; ++row) {
    for (int x = 0; x < 200; ++x) full.SetPixel(x, row, kBlack);
  }
  windows.screen = full;
  Advance(50);
  engine->CheckRenderStart();  // no paint since the last check: nothing happens
  EXPECT_EQ(engine->firstScreenTime, 0);
  engine->OnWindowPainted(0, 0, 200, 200);
  EXPECT_EQ(engine->firstScreenTime, now);
  EXPECT_EQ(engine->startRenderTime, renderAt);
  EXPECT_EQ(CaptureKinds(), (std::vector<int32_t>{kCaptureStartRender, kCaptureFirstScreen}));
}

TEST_F(RenderStartTest, OneCaptureCanBeBothRenderStartAndFirstScreen) {
  platform::Image full(200, 200);
  full.Fill(kBlack);
  windows.screen = full;
  engine->OnWindowPainted(0, 0, 200, 200);
  EXPECT_EQ(CaptureKinds(), (std::vector<int32_t>{kCaptureFirstScreen, kCaptureStartRender}));
  platform::Image kept;
  EXPECT_TRUE(engine->GetCapture(kCaptureStartRender, kept));
  engine->ClearCaptures();
  EXPECT_TRUE(engine->capturedImages.empty());
}

TEST_F(RenderStartTest, SmallWindowsAndIdleEnginesAreNotChecked) {
  platform::Image small(60, 200);
  small.Fill(kBlack);
  windows.screen = small;
  engine->OnWindowPainted(0, 0, 60, 200);
  EXPECT_EQ(engine->startRenderTime, 0);

  platform::Image big(200, 200);
  big.Fill(kBlack);
  windows.screen = big;
  engine->active = false;
  engine->OnWindowPainted(0, 0, 200, 200);
  EXPECT_EQ(engine->startRenderTime, 0);
}

// The progress sampler looks for the browser window again every 100 ms on its own thread;
// a paint reported meanwhile is still checked against the window.
TEST_F(RenderStartTest, APaintDuringAWindowSearchStartsRender) {
  platform::Image painted(200, 200);
  painted.Fill(kBlack);
  windows.screen = painted;
  windows.duringSearch = [this] { engine->OnWindowPainted(0, 0, 200, 200); };
  engine->FindBrowserWindow();
  EXPECT_NE(engine->startRenderTime, 0);
}

}  // namespace
}  // namespace engine_test
