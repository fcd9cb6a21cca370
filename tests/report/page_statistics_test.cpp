// The page statistics: result codes, the name-error marker, timings and reported names.
#include <algorithm>
#include <set>

#include "tests/report/reporting_harness.h"

namespace report_test {
namespace {

class PageStatisticsTest : public ReportingTest {
 protected:
  // The page record's fields after the statistics of the current page.
  std::vector<std::string> PageFields() {
    engine->ProcessResults();
    return Fields(Lines(engine->FormatPageRecord(false)).at(0));
  }
};

struct ResultCase {
  const char* name;
  int32_t abm = 0;
  int32_t browserCode = 0;  // the code the navigation ended with
  int32_t errorStatus = 0;  // a second request answering this, when not 0
  bool errorBeforeDocComplete = true;
  bool documentComplete = true;
  int64_t documentCompleteMs = 500;
  PageStatus pageStatus = PageStatus::kEnded;
  int32_t testTimeout = 240;
  bool domElementMissing = false;
  bool requiredRequestMissing = false;
  bool waitingForScriptDone = false;
  bool scriptError = false;
  int32_t expected = 0;
};

TEST_F(PageStatisticsTest, ResultCodeRules) {
  const ResultCase cases[] = {
      {.name = "success", .expected = 0},
      {.name = "status 200 from the navigation", .browserCode = 200, .expected = 0},
      {.name = "browser error passed through", .browserCode = 12007, .errorStatus = 500, .expected = 12007},
      {.name = "error response before document complete", .errorStatus = 404, .expected = 99999},
      {.name = "missing status counts as an error", .errorStatus = -1, .expected = 99999},
      {.name = "error after document complete, Web 1.0",
       .errorStatus = 404,
       .errorBeforeDocComplete = false,
       .expected = 0},
      {.name = "error after document complete, Web 2.0",
       .abm = 1,
       .errorStatus = 404,
       .errorBeforeDocComplete = false,
       .expected = 99999},
      {.name = "timed out", .documentComplete = false, .pageStatus = PageStatus::kTimedOut, .expected = 99997},
      {.name = "timed out after an error response",
       .errorStatus = 503,
       .documentComplete = false,
       .pageStatus = PageStatus::kTimedOut,
       .expected = 99998},
      {.name = "ended without document complete", .documentComplete = false, .expected = 99997},
      {.name = "DOM element never appeared",
       .documentComplete = false,
       .pageStatus = PageStatus::kTimedOut,
       .domElementMissing = true,
       .expected = 99996},
      {.name = "required request not seen",
       .documentComplete = false,
       .requiredRequestMissing = true,
       .expected = 99996},
      {.name = "script-done wait pending",
       .documentComplete = false,
       .pageStatus = PageStatus::kTimedOut,
       .waitingForScriptDone = true,
       .expected = 99996},
      // The page loaded but its end condition never came before the time-out.
      {.name = "timed out after document complete waiting for the script",
       .pageStatus = PageStatus::kTimedOut,
       .waitingForScriptDone = true,
       .expected = 99996},
      {.name = "timed out after document complete without the DOM element",
       .pageStatus = PageStatus::kTimedOut,
       .domElementMissing = true,
       .expected = 99996},
      {.name = "document complete after the test time-out",
       .documentCompleteMs = 1500,
       .testTimeout = 1,
       .expected = 99997},
      {.name = "script error", .scriptError = true, .expected = 88888},
      {.name = "script error wins over a time-out",
       .documentComplete = false,
       .pageStatus = PageStatus::kTimedOut,
       .scriptError = true,
       .expected = 88888},
  };
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfiguration("ABM", static_cast<uint32_t>(c.abm));
    StartMeasuredPage();
    AddTrackedRequest({.object = "/", .startMs = 0, .sendMs = 10, .firstByteMs = 50, .endMs = 100, .basePage = true});
    if (c.errorStatus != 0) {
      const int64_t at = c.errorBeforeDocComplete ? 200 : c.documentCompleteMs + 100;
      AddTrackedRequest({.object = "/error",
                         .status = c.errorStatus,
                         .startMs = at,
                         .sendMs = at,
                         .firstByteMs = at + 10,
                         .endMs = at + 20});
    }
    if (c.documentComplete) {
      now = engine->startTime + c.documentCompleteMs * platform::kTicksPerMs;
      engine->DocumentComplete("http://www.example.test/index.html", c.browserCode);
    } else {
      engine->endTime = now;
    }
    engine->pageStatus = c.pageStatus;
    engine->testTimeout = c.testTimeout;
    if (c.domElementMissing) engine->domElement = "id=late";
    if (c.requiredRequestMissing) engine->requiredRequests = {"/never-loaded.js"};
    engine->waitForJSDone = c.waitingForScriptDone;
    engine->scriptError = c.scriptError;

    EXPECT_EQ(PageFields().at(17), std::to_string(c.expected));
    engine.reset();
  }
}

TEST_F(PageStatisticsTest, NameErrorMarkerForUnreachableBasePages) {
  struct Case {
    int32_t status;
    bool marker;
  };
  for (const Case& c : {Case{12007, true}, Case{12029, true}, Case{12030, true}, Case{12031, true}, Case{0, true},
                        Case{200, false}, Case{12002, false}, Case{404, false}}) {
    SCOPED_TRACE(c.status);
    std::filesystem::remove_all(results);
    StartMeasuredPage();  // the result folder does not exist yet
    AddTrackedRequest({.status = c.status, .startMs = 0, .endMs = 100, .basePage = true})->closeTime = now;
    engine->endTime = now;
    EXPECT_EQ(PageFields().at(63), std::to_string(c.status));  // base page result
    const auto marker = std::filesystem::path(base + "_dnserror.txt");
    EXPECT_EQ(std::filesystem::exists(marker), c.marker);
    if (c.marker) {
      EXPECT_EQ(std::filesystem::file_size(marker), 0u);
    }
    engine.reset();
  }
}

TEST_F(PageStatisticsTest, StartRenderMovesAheadOfAnEqualFirstScreen) {
  struct Case {
    const char* name;
    int64_t startRenderTicks;  // after the start; 0 = not captured
    int64_t firstScreenTicks;
    const char* startRenderMs;
    const char* firstScreenMs;
  };
  constexpr int64_t kMs = platform::kTicksPerMs;
  const Case cases[] = {
      // 1.2 - 0.05 x (10 + 37) / 100 = 1.1765 s
      {"equal", 1200 * kMs + 37, 1200 * kMs + 37, "1176", "1200"},
      {"different", 900 * kMs, 1200 * kMs, "900", "1200"},
      {"neither captured", 0, 0, "0", "2000"},  // first screen falls back to activity
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartMeasuredPage();
    AddTrackedRequest({.startMs = 0, .sendMs = 0, .firstByteMs = 400, .endMs = 600, .basePage = true});
    const int64_t start = engine->startTime;
    if (c.startRenderTicks) engine->startRenderTime = start + c.startRenderTicks;
    if (c.firstScreenTicks) engine->firstScreenTime = start + c.firstScreenTicks;
    CompleteDocumentAt(2000);
    const auto fields = PageFields();
    EXPECT_EQ(fields.at(18), c.startRenderMs);
    EXPECT_EQ(fields.at(101), c.firstScreenMs);
    engine.reset();
  }
}

TEST_F(PageStatisticsTest, ReportedUrlAndEventName) {
  struct Case {
    const char* navigated;
    const char* eventUrl;
    bool scripted;
    const char* stepName;
    const char* eventName;
    const char* reportedUrl;
    const char* reportedName;
  };
  const Case cases[] = {
      {"http://www.example.test/", "", false, "", "Run %STEP%", "http://www.example.test/", "Run %STEP%"},
      {"http://www.example.test/", "www.other.test/a", false, "", "x", "http://www.other.test/a", "x"},
      {"http://www.example.test/", "HTTPS://secure.test/", true, "Login", "%STEP% then %STEP%", "HTTPS://secure.test/",
       "Login then Login"},
      {"http://www.example.test/", "", true, "Login", "", "http://www.example.test/", "Login"},
      {"http://user:secret@www.example.test/a@b?c=@", "", false, "", "n", "http://www.example.test/a@b?c=@", "n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eventName);
    StartMeasuredPage(c.navigated);
    AddTrackedRequest({.startMs = 0, .endMs = 100, .basePage = true});
    CompleteDocumentAt(200);
    engine->eventUrl = c.eventUrl;
    engine->eventName = c.eventName;
    engine->scripted = c.scripted;
    engine->scriptEventName = c.stepName;
    const auto fields = PageFields();
    EXPECT_EQ(fields.at(3), c.reportedUrl);
    EXPECT_EQ(fields.at(2), c.reportedName);
    engine.reset();
  }
}

TEST_F(PageStatisticsTest, DomElementAtTheStartCountsAsOneSecond) {
  StartMeasuredPage();
  AddTrackedRequest({.startMs = 0, .endMs = 100, .basePage = true});
  engine->domElementTime = engine->startTime;
  CompleteDocumentAt(500);
  EXPECT_EQ(PageFields().at(34), "1000");
}

TEST_F(PageStatisticsTest, RequestsWithoutActivityLeaveNoPointerBehind) {
  StartMeasuredPage();
  AddTrackedRequest({.startMs = 0, .endMs = 100, .basePage = true});
  CWinInetRequest* silent = AddTrackedRequest({.startMs = 50, .activitySeen = false});
  auto* raw = new CSocketRequest(7, engine->currentDocument);
  engine->AddEvent(std::unique_ptr<CTrackedEvent>(raw));
  raw->winInetRequest = silent;
  silent->socketRequest = raw;
  engine->openRequests.push_back(silent);
  engine->requestsByHandle[99] = silent;
  CompleteDocumentAt(500);

  engine->ProcessResults();
  EXPECT_EQ(std::count(engine->openRequests.begin(), engine->openRequests.end(), silent), 0);
  EXPECT_EQ(engine->requestsByHandle.count(99), 0u);
  EXPECT_EQ(raw->winInetRequest, nullptr);
  const size_t requests = std::count_if(engine->events.begin(), engine->events.end(),
                                        [](auto& e) { return e->type == kWinInetRequestType; });
  EXPECT_EQ(requests, 1u);
}

TEST(EventGuidTest, TwentyTwoBase64CharactersOfARandomGuid) {
  engine_test::ManualLoop loop;
  engine_test::FakeWindows windows;
  engine_test::FakeCache cache;
  ReportingEngine engine(EngineServices{&windows, &cache}, loop);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    engine.NewEventGuid();
    const std::string& guid = engine.eventGuid;
    ASSERT_EQ(guid.size(), 22u);
    EXPECT_EQ(guid.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos);
    // Bytes 6 to 8 are characters 8 to 11: the version nibble of byte 7 is the low
    // four bits of character 9, the variant bits of byte 8 the low two of character 10.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    EXPECT_EQ(alphabet.find(guid[9]) & 0xF, 4u) << guid;
    EXPECT_EQ(alphabet.find(guid[10]) & 0x3, 2u) << guid;
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace report_test
