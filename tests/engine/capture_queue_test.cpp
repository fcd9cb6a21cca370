// Window captures off the measuring threads: in order, dropped after the list is cleared,
// a periodic frame skipped while another capture runs, and video frames for every paint.
#include <thread>

#include "tests/engine/engine_harness.h"
#include "tests/thread_gate.h"

namespace engine_test {
namespace {

platform::Image Painted(int paintedRowsFromTop) {
  platform::Image image(300, 200);
  image.Fill({255, 255, 255});
  for (int fromTop = 0; fromTop < paintedRowsFromTop; ++fromTop) {
    for (int x = 0; x < 300; ++x) image.SetPixel(x, 199 - fromTop, {200, 40, 40});
  }
  return image;
}

class CaptureQueueTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    WriteConfiguration("Save Everything", 1);
    WriteConfiguration("Capture Video", 1);
    CreateEngine();
    windows.contentWindow = 7;
    windows.screen = Painted(0);
    StartPage();
    // The first request starts the sampler, which takes the first frame at once; the test
    // drives the later samples itself.
    AddRequest(false);
    engine->StopProgressCapture();
    engine->WaitForQueuedCaptures();
  }
  void TearDown() override {
    windows.duringCapture = nullptr;
    EngineTest::TearDown();
  }
  std::vector<int32_t> Kinds() {
    std::lock_guard lock(engine->capturesLock);
    std::vector<int32_t> kinds;
    for (const auto& capture : engine->capturedImages) kinds.push_back(capture.kind);
    return kinds;
  }
  void Sample() {
    Advance(100);
    engine->SampleProgress();
    engine->WaitForQueuedCaptures();
  }
};

TEST_F(CaptureQueueTest, CapturesAreTakenOffTheThreadThatAsks) {
  std::thread::id capturedOn;
  windows.duringCapture = [&] { capturedOn = std::this_thread::get_id(); };
  engine->DocumentComplete("http://example.test/", 0);
  engine->WaitForQueuedCaptures();
  EXPECT_EQ(Kinds(), (std::vector<int32_t>{kCaptureProgress, kCaptureDocumentComplete}));
  EXPECT_NE(capturedOn, std::thread::id());
  EXPECT_NE(capturedOn, std::this_thread::get_id());
}

TEST_F(CaptureQueueTest, AFrameDueWhileACaptureRunsIsSkippedAndTakenAtTheNextSample) {
  windows.screen = Painted(50);
  engine->OnWindowPainted(0, 0, 300, 200);  // render start (captured here): frames follow paints
  ASSERT_TRUE(engine->renderStartFound);
  test_support::ThreadGate gate;
  windows.duringCapture = [&] { gate.Wait(); };
  engine->QueueCapture(kCaptureDocumentComplete);
  gate.WaitEntered();
  const int32_t framesBefore = engine->videoFrameCount;
  Advance(100);
  engine->SampleProgress();
  EXPECT_EQ(engine->videoFrameCount, framesBefore) << "not queued behind the running capture";
  EXPECT_FALSE(engine->QueueCaptureIfIdle(kCaptureProgress));
  gate.Open();
  engine->WaitForQueuedCaptures();
  windows.duringCapture = nullptr;
  Sample();
  EXPECT_EQ(engine->videoFrameCount, framesBefore + 1) << "the paint still asks for its frame";
  EXPECT_EQ(Kinds(),
            (std::vector<int32_t>{kCaptureProgress, kCaptureStartRender, kCaptureDocumentComplete, kCaptureProgress}));
}

TEST_F(CaptureQueueTest, ACaptureThatEndsAfterTheListIsClearedIsDropped) {
  test_support::ThreadGate gate;
  windows.duringCapture = [&] { gate.Wait(); };
  engine->QueueCapture(kCaptureDomElement);
  gate.WaitEntered();
  engine->ClearCaptures();
  gate.Open();
  engine->WaitForQueuedCaptures();
  EXPECT_TRUE(Kinds().empty());
}

// The render check takes the window-updated flag on every paint until it has seen a full
// first screen; the video must still see those paints.
TEST_F(CaptureQueueTest, VideoFramesFollowPaintsOfAPageThatNeverFillsItsFirstScreen) {
  Advance(100);  // the first frame stands for offset 1 ms: the next may come at 200 ms
  for (int rows : {40, 80}) {
    windows.screen = Painted(rows);
    engine->OnWindowPainted(0, 0, 300, 200);
    Sample();
  }
  ASSERT_TRUE(engine->renderStartFound);
  ASSERT_FALSE(engine->firstScreenCaptured);
  Sample();  // no paint since the last frame: no frame
  EXPECT_EQ(Kinds(), (std::vector<int32_t>{kCaptureProgress, kCaptureStartRender, kCaptureProgress, kCaptureProgress}));
}

}  // namespace
}  // namespace engine_test
