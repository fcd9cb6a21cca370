// The engine's lock rules with the threads that really enter it running at once: each
// test has a second thread do what a network or reader thread does, so that
// ThreadSanitizer reports a field the other side touches without the engine lock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/engine/engine_harness.h"

namespace engine_test {
namespace {

constexpr int kRounds = 200;

class EngineLocksTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    CreateEngine();
    StartPage();
    ASSERT_TRUE(engine->active);
  }
};

// The sampler's timer thread reads the start and the byte count the trackers write.
TEST_F(EngineLocksTest, TheSamplerReadsTheStartAndTheBytesUnderTheEngineLock) {
  std::thread network([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::lock_guard lock(engine->engineLock);
      engine->startTime = now - i;
      engine->bytesInTotal += 100;
    }
  });
  for (int i = 0; i < kRounds; ++i) engine->SampleProgress();
  network.join();
  std::lock_guard lock(engine->progressLock);
  EXPECT_FALSE(engine->progressSamples.empty());
}

// The reader thread strikes required requests off the list as they end while the page
// check reads it.
TEST_F(EngineLocksTest, ThePageCheckReadsTheRequiredRequestsUnderTheEngineLock) {
  {
    std::lock_guard lock(engine->engineLock);
    engine->currentDocument = 0;
    engine->lastRequestTime = now;
    engine->requiredRequests = {"awaited"};
  }
  std::thread reader([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::lock_guard lock(engine->engineLock);
      engine->requiredRequests.push_back("request" + std::to_string(i));
      engine->requiredRequests.erase(engine->requiredRequests.begin() + 1);
    }
  });
  for (int i = 0; i < kRounds; ++i) engine->CheckPageDone();
  reader.join();
  EXPECT_TRUE(engine->statusAtSave.empty()) << "a required request still awaited keeps the page open";
}

// The browser side copies the network settings while a new measurement reads them from
// the store: it sees either the old settings or the new, never a half-written list.
TEST_F(EngineLocksTest, TheNetworkSettingsAreReadAsOneCopyWhileAStartRewritesThem) {
  WriteConfigurationText("Block", "ads.test tracker.test");
  std::thread reader([&] {
    for (int i = 0; i < kRounds; ++i) {
      const net::NetworkSettings copy = engine->NetworkSettingsSnapshot();
      EXPECT_TRUE(copy.blockList.empty() || copy.blockList.size() == 2u);
    }
  });
  for (int i = 0; i < 20; ++i) {
    engine->active = false;
    engine->available = true;
    WriteConfigurationText("Block", "ads.test tracker.test");
    WriteConfigurationText("EventName", "page " + std::to_string(i));
    engine->DoStartup("http://example.test/", true);
  }
  reader.join();
  EXPECT_EQ(engine->NetworkSettingsSnapshot().blockList.size(), 2u);
}

// The X event thread's render check records what it found while the user-interface
// thread resets the engine for the next measurement.
TEST_F(EngineLocksTest, TheRenderCheckAndAResetShareTheirFindingsUnderTheCapturesLock) {
  platform::Image painted(200, 200);
  painted.Fill(platform::Image::Rgb{0, 0, 0});
  windows.screen = painted;
  windows.contentWindow = 7;
  engine->FindBrowserWindow();
  std::thread paints([&] {
    for (int i = 0; i < kRounds; ++i) {
      engine->active = true;
      engine->OnWindowPainted(0, 0, 200, 200);
    }
  });
  for (int i = 0; i < kRounds; ++i) engine->Reset();
  paints.join();
  engine->active = true;
  engine->OnWindowPainted(0, 0, 200, 200);
  std::lock_guard lock(engine->engineLock);
  EXPECT_NE(engine->startRenderTime, 0) << "a reset leaves the next paint to be found";
}

// The sampler's thread calls the engine's virtual functions: an engine that goes while it
// samples stops it before any of its layers is taken apart.
TEST_F(EngineLocksTest, AnEngineGoesWhileItsSamplerRuns) {
  for (int round = 0; round < 5; ++round) {
    engine->saveEverything = true;
    engine->StartProgressCapture();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    engine.reset();
    CreateEngine();
    StartPage();
  }
}

}  // namespace
}  // namespace engine_test
