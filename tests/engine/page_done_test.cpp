// When a measured page counts as done, and what the engine hands to the result step.
#include "tests/engine/engine_harness.h"
#include "tests/net/tracker_harness.h"

namespace engine_test {
namespace {

// Saves are read back from the recording engine and from the hand-off key the result step writes.
class PageDoneTest : public EngineTest {
 protected:
  // A page whose base request finished and whose document completed at the current time.
  void LoadPage(bool requestFinished = true) {
    CreateEngine();
    StartPage();
    // With requestFinished false the base request stays open, which lengthens the Web 2.0 request
    // idle limit tested below.
    AddRequest(requestFinished);
    engine->DocumentComplete("http://example.test/", 0);
  }
  // A save leaves the engine inactive, so inactivity reads as saved. An engine that never started
  // also reads as saved.
  bool Saved() const { return !engine->active; }
  int ResultValue() {
    auto key = platform::RegistryKey::Open(platform::RegRoot::CurrentUser, "SOFTWARE\\Talvor\\Orbisk");
    // 0xFFFFFFFF converts to -1 and is returned when the hand-off key is absent.
    uint32_t value = 0xFFFFFFFF;
    if (key) key->ReadDword("Result", value);
    return static_cast<int>(value);
  }
};

// With no stored ABM the mode is 1. The page ends only when quiet lasts longer than 2000 ms, so
// 2000 ms still holds it.
TEST_F(PageDoneTest, Web20WaitsForTheActivityTimeout) {
  struct Case {
    int64_t quietMs;
    bool done;
  } cases[] = {{1999, false}, {2000, false}, {2001, true}};
  for (const auto& c : cases) {
    // The log is cleared so each case's log check sees only its own lines.
    log.clear();
    LoadPage();
    Advance(c.quietMs);
    engine->CheckPageDone();
    EXPECT_EQ(Saved(), c.done) << c.quietMs;
    EXPECT_EQ(LogHas("[Veltrane] ***** Measured as Web 2.0\n"), c.done) << c.quietMs;
    engine.reset();
  }
}

// In mode 0 the page ends just after 1000 ms past document complete, even with the base request
// still open.
TEST_F(PageDoneTest, Web10EndsOneSecondAfterDocumentCompleteEvenWithOpenRequests) {
  WriteConfiguration("ABM", 0);
  LoadPage(/*requestFinished=*/false);
  Advance(1000);
  engine->CheckPageDone();
  EXPECT_FALSE(Saved());
  Advance(1);
  engine->CheckPageDone();
  EXPECT_TRUE(Saved());
  EXPECT_TRUE(LogHas("[Veltrane] ***** Measured as Web 1.0\n"));
}

// With all requests finished the limit is over 30000 ms of request quiet. With one open it is over
// 240000 ms.
TEST_F(PageDoneTest, Web20IdleLimitsDependOnOutstandingRequests) {
  // Activity keeps arriving, so only the request idle limits can end the page.
  struct Case {
    bool requestFinished;
    int64_t quietRequestsMs;
    bool done;
  } cases[] = {
      {true, 30000, false}, {true, 30001, true}, {false, 30001, false}, {false, 240000, false}, {false, 240001, true},
  };
  for (const auto& c : cases) {
    WriteConfiguration("ABM", 1);
    LoadPage(c.requestFinished);
    engine->testTimeout = 0;
    Advance(c.quietRequestsMs);
    // Fresh activity at each check keeps the 2000 ms activity timeout from ending the page.
    engine->lastActivityTime = now;
    engine->CheckPageDone();
    EXPECT_EQ(Saved(), c.done) << c.requestFinished << " " << c.quietRequestsMs;
    engine.reset();
  }
}

// With a 5 s time-out, 5000 ms holds the page and 6000 ms ends it as timed out. Without an awaited
// element, 2001 ms of quiet ends it normally.
TEST_F(PageDoneTest, TestTimeoutEndsWithStatusTwoAndANormalEndWithFour) {
  // The element never appears, so only the test time-out (counted from the start) ends it.
  struct Case {
    const char* domElement;
    int64_t waitMs;
    bool saved;
    PageStatus status;
  } cases[] = {{"never-there", 5000, false, PageStatus::kMeasuring},
               {"never-there", 6000, true, PageStatus::kTimedOut},
               {"", 2001, true, PageStatus::kEnded}};
  for (const auto& c : cases) {
    log.clear();
    LoadPage();
    engine->testTimeout = 5;
    engine->domElement = c.domElement;
    Advance(c.waitMs);
    // Activity 2001 ms old has passed the activity timeout in every case, so only the element and
    // the time-out decide.
    engine->lastActivityTime = now - 2001 * platform::kTicksPerMs;
    engine->CheckPageDone();
    EXPECT_EQ(Saved(), c.saved) << c.waitMs;
    if (c.saved) {
      ASSERT_EQ(engine->statusAtSave.size(), 1u);
      EXPECT_EQ(engine->statusAtSave[0], c.status);
    }
    EXPECT_EQ(LogHas("[Veltrane] - Test timed out (timout set to 5 sec)\n"), c.status == PageStatus::kTimedOut);
    engine.reset();
  }
}

// The end handed to the save is the last request instant, 240001 ms before the check, not the time
// of the check.
TEST_F(PageDoneTest, Web20EndTimeIsTheLastRequestActivity) {
  LoadPage(/*requestFinished=*/false);
  int64_t lastRequest = now;
  engine->lastRequestTime = lastRequest;
  Advance(240001);
  engine->lastActivityTime = now;
  engine->testTimeout = 0;
  engine->CheckPageDone();
  ASSERT_EQ(engine->endTimeAtSave.size(), 1u);
  EXPECT_EQ(engine->endTimeAtSave[0], lastRequest);
  EXPECT_EQ(engine->statusAtSave[0], PageStatus::kEnded);
}

// A minimum duration of 10 holds the page past its 2 s time-out. At 3000 ms nothing is saved or
// logged, and at 10000 ms the page saves.
TEST_F(PageDoneTest, MinimumDurationHoldsThePageAndTheTimeout) {
  WriteConfiguration("minimumDuration", 10);
  LoadPage();
  engine->testTimeout = 2;
  Advance(3000);
  engine->CheckPageDone();
  EXPECT_FALSE(Saved());
  EXPECT_FALSE(LogHas("Test timed out"));
  Advance(7000);
  engine->CheckPageDone();
  EXPECT_TRUE(Saved());
}

// An unfinished download holds each of the three endings. A completed download clears the flag,
// and the next check saves.
TEST_F(PageDoneTest, ADownloadInProgressHoldsEveryEndUntilItCompletes) {
  // Each case would end the page at once, but for the download.
  struct Case {
    const char* name;
    int32_t documentCode;
    int32_t timeoutSeconds;
    int64_t waitMs;
  } cases[] = {{"activity timeout", 0, 0, 2001}, {"test time-out", 0, 2, 60000}, {"error code", 404, 0, 0}};
  for (const auto& c : cases) {
    log.clear();
    CreateEngine();
    StartPage();
    AddRequest(true);
    engine->DownloadBegan();
    engine->DocumentComplete("http://example.test/", c.documentCode);
    engine->testTimeout = c.timeoutSeconds;
    Advance(c.waitMs);
    engine->CheckPageDone();
    EXPECT_FALSE(Saved()) << c.name;
    EXPECT_FALSE(LogHas("Test timed out")) << c.name;
    engine->DownloadEnded("http://example.test/file.bin", /*completed=*/true);
    EXPECT_FALSE(engine_globals::downloadInProgress) << c.name;
    engine->CheckPageDone();
    EXPECT_TRUE(Saved()) << c.name;
    engine.reset();
  }
}

// A page found done still waits for the response bodies on their way from the browser:
// the records and checks need them. The wait is bounded, and shorter once timed out.
TEST_F(PageDoneTest, ResponseBodiesOnTheirWayHoldTheEndWithinABound) {
  net_test::FakeRequestServices services;
  LoadPage();
  engine->SetRequestServices(&services);
  // Checks at 2001 and 2101 ms each receive one body and hold the page. The third check, at 2201
  // ms, receives the last body and saves, after three delivery requests.
  services.bodiesOwed = 3;  // one comes at each check
  Advance(2001);
  for (int check = 0; check < 2; ++check) {
    engine->CheckPageDone();
    EXPECT_FALSE(Saved()) << check;
    Advance(100);
  }
  engine->CheckPageDone();
  EXPECT_TRUE(Saved());
  EXPECT_EQ(services.deliveryRequests, 3);
  EXPECT_EQ(log.find("Measured as Web 2.0"), log.rfind("Measured as Web 2.0")) << "logged once, at the end";
  engine.reset();

  struct Case {
    const char* name;
    int32_t timeoutSeconds;
    const char* domElement;  // one that never appears leaves only the time-out
    int64_t waitMs;          // before the page is found done
    int64_t boundMs;
  } cases[] = {{"done", 0, "", 2001, 10000}, {"timed out", 2, "never-there", 3000, 2000}};
  for (const auto& c : cases) {
    log.clear();
    LoadPage();
    engine->SetRequestServices(&services);
    // More bodies are owed than any check can receive, so only the bound ends the wait: 10000 ms
    // after a normal end, 2000 ms after a time-out.
    services.bodiesOwed = 1000000;
    engine->testTimeout = c.timeoutSeconds;
    engine->domElement = c.domElement;
    Advance(c.waitMs);
    engine->CheckPageDone();
    // One millisecond short of the bound the page is still held.
    Advance(c.boundMs - 1);
    engine->CheckPageDone();
    EXPECT_FALSE(Saved()) << c.name;
    Advance(1);
    engine->CheckPageDone();
    EXPECT_TRUE(Saved()) << c.name;
    EXPECT_TRUE(LogHas("Response bodies still missing after " + std::to_string(c.boundMs) + " ms: saving without them"))
        << c.name;
    engine.reset();
  }
}

// An error code ends the page at the next check, even with the base request open. The code is
// logged in decimal and eight hex digits and stored as the hand-off result.
TEST_F(PageDoneTest, AnErrorCodeForcesTheEndAtTheNextCheck) {
  CreateEngine();
  StartPage();
  AddRequest(false);
  engine->DocumentComplete("http://example.test/", 404);
  engine->CheckPageDone();
  EXPECT_TRUE(Saved());
  EXPECT_TRUE(LogHas("[Veltrane] - Force exit. Error code = 404 (0x00000194)\n"));
  EXPECT_EQ(ResultValue(), 404);
}

// An awaited element holds the page past 5000 ms. Its appearance counts as activity, so the page
// needs another 2001 ms of quiet before it saves.
TEST_F(PageDoneTest, DomElementKeepsThePageOpenUntilItAppears) {
  LoadPage();
  engine->domElement = "late";
  Advance(5000);
  engine->CheckPageDone();
  EXPECT_FALSE(Saved());
  engine->startRenderTime = now;
  browser->document->present = true;
  engine->CheckPageDone();  // the element appears now and counts as activity
  EXPECT_FALSE(Saved());
  EXPECT_TRUE(LogHas("[Veltrane] * DOM Element ID 'late' appeared\n"));
  Advance(2001);
  engine->CheckPageDone();
  EXPECT_TRUE(Saved());
}

// When the run is set to exit after saving, the save quits the browser once and closes the found
// window. It also marks the engine unavailable and stops the page-check timer.
TEST_F(PageDoneTest, SavingEndsTheProgramOfAControllerDrivenTest) {
  LoadPage();
  engine->exitWhenDone = true;
  windows.contentWindow = 7;
  engine->FindBrowserWindow();
  Advance(2001);
  engine->CheckPageDone();
  EXPECT_EQ(browser->quits, 1);
  ASSERT_EQ(windows.closed.size(), 1u);
  EXPECT_EQ(windows.closed[0], 100u);
  EXPECT_FALSE(engine->available);
  EXPECT_FALSE(loop.Running(kPageCheckTimer));
}

// Loading a page starts the page-check timer at 100 ms. Firing it after the activity timeout runs
// the check that saves.
TEST_F(PageDoneTest, TimerOneRunsTheChecks) {
  LoadPage();
  ASSERT_TRUE(loop.Running(kPageCheckTimer));
  EXPECT_EQ(loop.timers[kPageCheckTimer].intervalMs, 100u);
  Advance(2001);
  loop.Fire(kPageCheckTimer);
  EXPECT_TRUE(Saved());
}

// While a script runs with combined steps left, a done page is not saved. The count drops from 3
// to 2, and the request and document-complete instants are cleared for the next step.
TEST_F(PageDoneTest, CombinedStepsMergeUntilTheCountRunsOut) {
  LoadPage();
  engine->scriptRunning = true;
  engine->combineCount = 3;
  engine->scriptSteps = {{"navigate", "http://example.test/2", ""}, {"navigate", "http://example.test/3", ""}};
  Advance(2001);
  engine->CheckPageDone();
  EXPECT_FALSE(Saved());
  EXPECT_EQ(engine->combineCount, 2);
  EXPECT_EQ(engine->lastRequestTime, 0);
  EXPECT_EQ(engine->documentCompleteTime, 0);
}

}  // namespace
}  // namespace engine_test
