// The engine object's own operations: events on the timeline, browsers and their thread
// windows, the page-done mode, reset, and the browser events that feed a measurement.
#include "tests/engine/engine_harness.h"

namespace engine_test {
namespace {

class EngineObjectTest : public EngineTest {};

// Events added before any browser request are kept but start no clock. The first CWinInetRequest,
// 50 ms after the page events, sets startTime and pulls earlier starts up to it. A second request
// 10 ms later leaves the start where it is.
TEST_F(EngineObjectTest, FirstBrowserRequestFixesTheStartAndRebasesEarlierEvents) {
  CreateEngine();
  auto* page = new CPageEvent(1);
  auto* ended = new CPageEvent(1);
  // This page event has already ended before time zero. After the rebase its end sits one tick
  // past the new start, at now + 1.
  ended->end = now;
  engine->AddEvent(std::unique_ptr<CTrackedEvent>(page));
  engine->AddEvent(std::unique_ptr<CTrackedEvent>(ended));
  auto* lookup = new CDnsLookup("a.test", 1);
  Advance(30);
  engine->AddEvent(std::unique_ptr<CTrackedEvent>(lookup));
  EXPECT_EQ(engine->startTime, 0) << "only a browser request starts the clock";
  // A first-byte instant recorded before any request is cleared when the first request fixes the
  // start.
  engine->firstByteTime = 5;
  Advance(20);
  auto* request = new CWinInetRequest(1);
  engine->AddEvent(std::unique_ptr<CTrackedEvent>(request));
  EXPECT_EQ(engine->startTime, now);
  EXPECT_EQ(engine->firstByteTime, 0);
  EXPECT_EQ(page->start, now);
  EXPECT_EQ(page->end, 0);
  EXPECT_EQ(ended->end, now + 1);
  EXPECT_EQ(engine->events.size(), 4u);
  Advance(10);
  engine->AddEvent(std::make_unique<CWinInetRequest>(1));
  EXPECT_EQ(engine->startTime, now - 10 * platform::kTicksPerMs);
}

// The hook's news of a connect may come before the browser's news of the request that
// fixes time zero: what happened after time zero keeps its instants.
TEST_F(EngineObjectTest, EarlierRecordsKeepTheirInstantsAfterTheStart) {
  CreateEngine();
  // Time zero is the instant the request object is created, 10 ms in, not the later instant it is
  // handed to the engine.
  const int64_t zero = now + 10 * platform::kTicksPerMs;
  auto* straddling = new CDnsLookup("a.test", 1);
  Advance(10);
  auto request = std::make_unique<CWinInetRequest>(1);
  Advance(5);
  auto* after = new CDnsLookup("b.test", 1);
  Advance(200);
  // Both lookups end 215 ms after the test begins and reach the engine before the request. The
  // request, added last, still fixes zero at its creation time.
  straddling->end = after->end = now;
  engine->AddEvent(std::unique_ptr<CTrackedEvent>(straddling));
  engine->AddEvent(std::unique_ptr<CTrackedEvent>(after));
  engine->AddEvent(std::move(request));
  EXPECT_EQ(engine->startTime, zero);
  EXPECT_EQ(straddling->start, zero) << "nothing starts before time zero";
  EXPECT_EQ(straddling->end, now);
  // Created 5 ms after the request, this lookup keeps its start: only starts before zero are
  // moved.
  EXPECT_EQ(after->start, zero + 5 * platform::kTicksPerMs);
  EXPECT_EQ(after->end, now);
}

// Traced by case: no stored ABM gives 1, a stored value is used as is, and a script mode of 0
// replaces a stored 1 only when scripted. A script mode of -1 leaves the stored value.
TEST_F(EngineObjectTest, AbmModeComesFromTheScriptOnlyWhileScripted) {
  struct Case {
    std::optional<uint32_t> registry;
    bool scripted;
    int32_t scriptMode;
    int32_t expected;
  } cases[] = {
      {std::nullopt, false, -1, 1}, {0, false, -1, 0}, {1, false, 0, 1}, {1, true, 0, 0}, {0, true, -1, 0},
  };
  for (const auto& c : cases) {
    // The store is wiped for each case, so an ABM value written by one case is gone before the
    // next engine reads the configuration.
    std::filesystem::remove_all(storeDir);
    std::filesystem::create_directories(storeDir);
    if (c.registry) WriteConfiguration("ABM", *c.registry);
    CreateEngine();
    engine->scripted = c.scripted;
    engine->abmOverride = c.scriptMode;
    EXPECT_EQ(engine->GetAbmMode(), c.expected);
    engine.reset();
  }
}

// Reset clears the measurement, so the start, result code, events and open requests are all
// cleared, document ids restart at 1 and the gzip score goes back to -1. It stops the page-check
// timer but leaves the last activity and last request instants as they were.
TEST_F(EngineObjectTest, ResetKeepsActivityPointsAndRestartsDocumentIds) {
  CreateEngine();
  StartPage();
  AddRequest(true);
  engine->lastActivityTime = 11;
  engine->lastRequestTime = 12;
  engine->nextDocument = 7;
  engine->resultCode = 404;
  engine->Reset();
  EXPECT_EQ(engine->lastActivityTime, 11);
  EXPECT_EQ(engine->lastRequestTime, 12);
  EXPECT_EQ(engine->nextDocument, 1);
  EXPECT_EQ(engine->startTime, 0);
  EXPECT_EQ(engine->resultCode, 0);
  EXPECT_TRUE(engine->events.empty());
  EXPECT_TRUE(engine->openRequests.empty());
  EXPECT_EQ(engine->optimization.gzipScore, -1);
  EXPECT_FALSE(engine->active);
  EXPECT_FALSE(loop.Running(kPageCheckTimer));
}

// A second browser on the same thread reuses the one thread window, named with the thread id in
// eight hex digits. Only the detach of the last browser sends the window its destroy message.
TEST_F(EngineObjectTest, BrowsersOnOneThreadShareAThreadWindow) {
  CreateEngine();  // attaches the first browser
  auto second = std::make_shared<FakeBrowser>();
  engine->AttachBrowser(second);
  ASSERT_EQ(windows.threadWindowNames.size(), 1u);
  char expected[64];
  snprintf(expected, sizeof(expected), "Veltrane Thread Window %08X",
           static_cast<unsigned>(platform::CurrentThreadId()));
  EXPECT_EQ(windows.threadWindowNames[0], expected);
  EXPECT_EQ(engine->topWindow, 100u);

  engine->DetachBrowser(second);
  EXPECT_EQ(engine->threadWindows.size(), 1u);
  EXPECT_TRUE(windows.threadWindowMessages.empty());
  engine->DetachBrowser(browser);
  EXPECT_TRUE(engine->threadWindows.empty());
  EXPECT_EQ(windows.threadWindowMessages, (std::vector<uint32_t>{kThreadWindowDestroy}));
}

// Three pings at 0, 50 and 51 ms post only two check messages, so a ping too soon after the last
// one sends nothing.
TEST_F(EngineObjectTest, PingsAreThrottledAndRunTheChecksWhileActive) {
  CreateEngine();
  engine->PingThreadWindows();
  Advance(50);
  engine->PingThreadWindows();
  Advance(1);
  engine->PingThreadWindows();
  EXPECT_EQ(windows.threadWindowMessages, (std::vector<uint32_t>{kThreadWindowCheck, kThreadWindowCheck}));

  // The thread window runs the checks on its thread: a finished page is saved.
  StartPage();
  AddRequest(true);
  engine->DocumentComplete("http://example.test/", 0);
  // 2001 ms of quiet is just past the 2000 ms activity timeout.
  Advance(2001);
  // Delivering the check message to the window's recorded handler runs the page check, which finds
  // the page done and saves it.
  windows.handlers[0](kThreadWindowCheck);
  EXPECT_FALSE(engine->active);
}

// The scheme test ignores case, so "HTTPS" starts a measurement while about: and file: addresses
// do not. A started page records its address and one page event for document 1.
TEST_F(EngineObjectTest, BeforeNavigateStartsOnlyForWebAddresses) {
  struct Case {
    const char* url;
    bool starts;
  } cases[] = {{"about:blank", false},
               {"HTTPS://secure.test/", true},
               {"http://plain.test/", true},
               {"file:///etc/passwd", false}};
  for (const auto& c : cases) {
    CreateEngine();
    StartPage(c.url);
    EXPECT_EQ(static_cast<bool>(engine->active), c.starts) << c.url;
    if (c.starts) {
      EXPECT_EQ(engine->visitedUrls, (std::vector<std::string>{c.url}));
      ASSERT_EQ(engine->events.size(), 1u);
      EXPECT_EQ(engine->events.front()->type, kPageEventType);
      EXPECT_EQ(engine->events.front()->docId, 1);
    }
    engine.reset();
  }
}

// Document complete leaves no current document. A navigation 500 ms later takes id 2 and counts as
// request activity at that instant.
TEST_F(EngineObjectTest, LaterNavigationsGetNewDocumentsAndCountAsActivity) {
  CreateEngine();
  StartPage();
  engine->DocumentComplete("http://example.test/", 0);
  EXPECT_EQ(engine->currentDocument, 0);
  Advance(500);
  engine->BeforeNavigate("http://example.test/next");
  EXPECT_EQ(engine->currentDocument, 2);
  EXPECT_EQ(engine->lastRequestTime, now);
  EXPECT_EQ(engine->visitedUrls.size(), 2u);
}

// Ready state 3 changes nothing. State 4 sets the document-complete instant to the check's time
// and adds a status text.
TEST_F(EngineObjectTest, ReadyStateCompleteStandsInForAMissingDocumentComplete) {
  CreateEngine();
  StartPage();
  browser->readyState = 3;
  engine->CheckReadyState();
  EXPECT_EQ(engine->documentCompleteTime, 0);
  browser->readyState = 4;
  Advance(10);
  engine->CheckReadyState();
  EXPECT_EQ(engine->documentCompleteTime, now);
  ASSERT_FALSE(engine->statusTexts.empty());
  EXPECT_EQ(engine->statusTexts.back().text, "Browser ReadyState changed to Complete\n");
}

// Only a text equal to the one just before it is dropped. The same text after a different one is
// kept.
TEST_F(EngineObjectTest, StatusTextsDropImmediateRepeats) {
  CreateEngine();
  StartPage();
  for (const char* text : {"Waiting for a.test...", "Waiting for a.test...", "Done", "Waiting for a.test..."}) {
    engine->StatusUpdate(text);
  }
  std::vector<std::string> texts;
  for (const auto& record : engine->statusTexts) texts.push_back(record.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Waiting for a.test...", "Done", "Waiting for a.test..."}));
}

// The title instant is taken from the first change only, while each later change replaces the
// text. Tabs become spaces.
TEST_F(EngineObjectTest, TitleKeepsItsFirstTimeAndLosesTabs) {
  CreateEngine();
  StartPage();
  int64_t first = now;
  engine->TitleChange("A\tB");
  Advance(5);
  engine->TitleChange("C\tD");
  EXPECT_EQ(engine->titleTime, first);
  EXPECT_EQ(engine->pageTitle, "C D");
}

// Request activity moves both the end and the last request instant to the current time and clears
// the wait for scripts.
TEST_F(EngineObjectTest, RequestActivityMovesTheEndAndReleasesTheScriptWait) {
  CreateEngine();
  StartPage();
  engine->endTime = 1;
  engine->waitForJSDone = true;
  Advance(100);
  engine->MarkRequestActivity();
  EXPECT_EQ(engine->endTime, now);
  EXPECT_EQ(engine->lastRequestTime, now);
  EXPECT_FALSE(engine->waitForJSDone);
}

// A bare spec is trimmed and matched exactly against the id. "tag:attribute=value" names a tag,
// and "class" becomes "className". '<' matches the start, '^' matches anywhere and "'" matches
// exactly. Quotes keep operators inside the value, and the first operator splits, so "a^b=c" looks
// for "b=c".
TEST_F(EngineObjectTest, DomSpecsBecomeQueries) {
  struct Case {
    const char* spec;
    browser::ElementQuery query;
  } cases[] = {
      {" main ", {"", "id", "main", browser::MatchMode::Exact}},
      {"div:class=hero", {"div", "className", "hero", browser::MatchMode::Exact}},
      {"innerText<Welcome", {"", "innerText", "Welcome", browser::MatchMode::StartsWith}},
      {"innerText^come", {"", "innerText", "come", browser::MatchMode::Contains}},
      {"name'q", {"", "name", "q", browser::MatchMode::Exact}},
      {"title=\"a<b\"", {"", "title", "a<b", browser::MatchMode::Exact}},
      {"a^b=c", {"", "a", "b=c", browser::MatchMode::Contains}},
  };
  CreateEngine();
  for (const auto& c : cases) {
    // Clearing between cases makes each spec answer for exactly one query.
    browser->document->queries.clear();
    engine->FindDomElement(c.spec);
    ASSERT_EQ(browser->document->queries.size(), 1u) << c.spec;
    const auto& query = browser->document->queries[0];
    EXPECT_EQ(query.tag, c.query.tag) << c.spec;
    EXPECT_EQ(query.attribute, c.query.attribute) << c.spec;
    EXPECT_EQ(query.value, c.query.value) << c.spec;
    EXPECT_EQ(query.mode, c.query.mode) << c.spec;
  }
}

}  // namespace
}  // namespace engine_test
