/*
 * Runs one page measurement from start event to saved results. DoStartup accepts an event, reads
 * the configuration, resets the engine, records baselines and arms a 100 ms page timer and a
 * watchdog. The window checks built in the constructor poll the ready state, the awaited DOM
 * element and CheckPageDone. CheckPageDone decides whether the page is forced to end, quiet (Web
 * 1.0 or Web 2.0 rules) or timed out, waits briefly for missing response bodies, then saves
 * results or moves on to the next script step. Paint notifications drive start-render and
 * first-screen detection from window captures, while a periodic timer records bandwidth, CPU,
 * memory and video frames. engineLock guards the shared measurement state, and capturesLock and
 * progressLock guard render and sampling state; engineLock is never acquired while either of those
 * is held.
 */
#include "engine/test_state.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/header_text.h"
#include "base/result_codes.h"
#include "base/store_names.h"
#include "base/ticks.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "platform/system_figures.h"

namespace {

// Web 2.0 mode with no request outstanding: the page ends once no request has been seen for this
// long, or sooner on the activity timeout.
constexpr uint64_t kIdleLimitMs = 30000;
// Web 2.0 mode with requests still outstanding: the page ends only after this long without a new
// request.
constexpr uint64_t kIdleLimitWithRequestsMs = 240000;
// Web 1.0 mode: the page ends this long after the last document-complete.
constexpr uint64_t kWeb10DelayMs = 1000;
// How long a page that is done waits for response bodies still on their way.
constexpr uint64_t kBodyWaitMs = 10000;
constexpr uint64_t kBodyWaitTimedOutMs = 2000;
// The capture is the page's viewport alone, without the frame and title a window has:
// only the strips along the right and bottom edges, where the browser puts its scroll
// bars, are left out of the start-render check. Text or a form at the very top of a small
// page is the page's first paint.
constexpr int kScrollBarMargin = 30;
// Captures whose width or height is this many pixels or fewer are not examined.
constexpr int kMinimumCheckedSize = 60;

const char* ReadyStateName(int state) {
  static const char* const kNames[] = {"Uninitialized", "Loading", "Loaded", "Interactive", "Complete"};
  // Any value outside 0 to 4 is named "Unknown".
  return state >= 0 && state <= 4 ? kNames[state] : "Unknown";
}

// The least ready state of all browsers; 4 (complete) without any.
int OverallReadyState(const std::vector<CBrowserTracker>& trackers) {
  for (const auto& tracker : trackers) {
    // Returns the state of the first tracker that is not complete, scanning in tracker order.
    if (tracker.readyState != 4) return tracker.readyState;
  }
  return 4;
}

bool IsPaintedPixel(const platform::Image& image, int x, int rowFromTop) {
  // Image rows count from the bottom, so the row is flipped. The channels summing under 650, where
  // pure white is 765, counts as painted.
  platform::Image::Rgb pixel = image.GetPixel(x, image.height() - 1 - rowFromTop);
  return pixel.red + pixel.green + pixel.blue < 650;
}

}  // namespace

CTestState::CTestState(const EngineServices& services) : CBrowserEvents(services) {
  // Ready state runs first, so a DocumentComplete it triggers is visible to the page-done check in
  // the same pass.
  threadWindowChecks = [this] {
    CheckReadyState();
    CheckDomElement();
    CheckPageDone();
  };
  // The ad-block list is read once, when the object is built.
  ReadAdBlockList();
}

CTestState::~CTestState() {
  threadWindowChecks = nullptr;
  StopProgressCapture();
}

void CTestState::ReadAdBlockList() {
  std::ifstream file(platform::ProgramDirectory() + "/adblock.txt", std::ios::binary);
  if (!file) return;
  std::string line;
  while (std::getline(file, line)) {
    // Lines end in CR LF or LF; a line of blanks would block every request, so it is dropped.
    std::string entry(TrimSpace(line));
    // Each entry is added under its own short hold of the engine lock.
    if (!entry.empty()) {
      EngineGuard lock(engineLock);
      adBlockList.push_back(entry);
    }
  }
}

void CTestState::Reset() {
  CBrowserEvents::Reset();
  // The base reset runs first. The render flags then live under capturesLock, which is taken
  // inside engineLock and never the other way round.
  EngineGuard lock(engineLock);
  readyState = 0;
  bodyWaitStart = 0;
  {
    EngineGuard captures(capturesLock);
    renderStartFound = false;
    firstScreenCaptured = false;
  }
  // Marking the window updated lets the first paint check capture right away.
  SetWindowUpdated(true);
}

void CTestState::DoStartup(const std::string& startUrl, bool newDocument) {
  if (active || !available) {
    platform::Log("[Veltrane] *** DoStartup() - event dropped because we are already active or not available - '%s'\n",
                  startUrl.c_str());
    return;
  }
  platform::Log("[Veltrane] *** DoStartup() - '%s'\n", startUrl.c_str());
  GetAbmMode();
  {
    EngineGuard lock(engineLock);
    // DOM and end-request waits are cleared on every event, so a previous test's waits never carry
    // over.
    domElement.clear();
    domRequest.clear();
    domRequestMode = RequestMoment::kEnd;
    endRequest.clear();
  }

  bool accepted = true;
  if (interactive) {
    // Interactive runs read no registry configuration; the machine override below can still turn
    // optimization checks off.
    checkOptimizations = true;
    if (scripted) {
      std::string name = currentStepName.empty() ? startUrl : currentStepName;
      {
        EngineGuard lock(engineLock);
        domElement = scriptDomElement;
        domRequest = scriptDomRequest;
        domRequestMode = scriptDomRequestMode;
        endRequest = scriptEndRequest;
        if (stepTimeout != -1) testTimeout = stepTimeout;
        if (scriptActivityTimeout != 0) activityTimeout = scriptActivityTimeout;
      }
      // A scripted step with the same name as the last measurement is ignored.
      if (!name.empty() && name == currentEventName) {
        accepted = false;
      } else {
        eventName = name;
        currentEventName = name;
      }
    }
  } else {
    accepted = ReadTestConfiguration(startUrl);
  }
  if (!accepted) return;

  PrepareBrowserCache();
  // The machine-wide override is applied after the test configuration, so it wins over both paths.
  if (auto key = platform::RegistryKey::Open(platform::RegRoot::LocalMachine, store::kMachineOverrideKey)) {
    uint32_t value = 0;
    if (key->ReadDword(store::kCheckOptimizationsValue, value)) checkOptimizations = static_cast<int32_t>(value);
  }
  ApplyUrlOptions();

  platform::Log("[Veltrane] *** DoStartup() - Starting measurement - '%s'\n", eventName.c_str());
  OpenWatchDialog();
  Reset();
  int64_t startedAt = 0;
  {
    EngineGuard lock(engineLock);
    // Only a new document gets a new document number; otherwise the current one continues.
    if (newDocument) currentDocument = nextDocument++;
    active = true;
    available = false;
    platform::ReadTcpSegments(tcpAtStart);
    // All start baselines come from one tick reading, so request, activity and measurement start
    // times agree.
    lastRequestTime = platform::NowTicks();
    lastActivityTime = lastRequestTime;
    wallClockStart = platform::WallClockSeconds();
    measurementStartTime = lastRequestTime;
    url = startUrl;
    SnapshotCpu(cpuBusyStart, cpuTotalStart);
    // Copied out so the held socket events are taken without the engine lock.
    startedAt = measurementStartTime;
  }
  TakeHeldSocketEvents(startedAt);
  StartTimer(kPageCheckTimer, 100);
  ArmTestWatchdog();
}

void CTestState::PrepareBrowserCache() {
  if (services.cache == nullptr) return;
  bool repeatView = false;
  int32_t shortTermSecs = 0;
  {
    EngineGuard lock(engineLock);
    repeatView = cached;
    shortTermSecs = clearShortTermCacheSecs;
  }
  // A repeat view keeps the cache, removing only entries that expire within the short-term window;
  // with 600 seconds, anything expiring before now plus 600 seconds goes. A first view clears
  // everything but cookies, skipped once cacheCleared is set.
  if (repeatView) {
    if (shortTermSecs > 0) {
      services.cache->DeleteEntriesExpiringBefore(platform::WallClockSeconds() + shortTermSecs);
    }
  } else if (!cacheCleared) {
    services.cache->ClearAllButCookies();
    cacheCleared = true;
  }
}

void CTestState::CheckPageDone() {
  // The heartbeat is signaled on every check, even when no measurement is running.
  if (heartbeatEvent) heartbeatEvent->Signal();
  if (!active) return;

  int64_t now = platform::NowTicks();
  bool minimumNotReached = false;
  bool timedOut = false;
  {
    EngineGuard lock(engineLock);
    // A page whose browser never sends a request still times out.
    const int64_t origin = startTime != 0 ? startTime : measurementStartTime;
    // Elapsed whole seconds, truncated: 59.9 seconds counts as 59.
    uint64_t elapsedSeconds = static_cast<uint64_t>(now - origin) / static_cast<uint64_t>(tickFrequency);
    // A minimum duration or a download in progress holds the page open. Because the timeout test
    // requires the minimum to be reached, it also postpones a timeout.
    minimumNotReached = (minimumDuration != 0 && elapsedSeconds < static_cast<uint64_t>(minimumDuration)) ||
                        engine_globals::downloadInProgress;
    // The comparison is strict: with a 60 second timeout the page times out at 61 whole seconds. A
    // timeout of 0 disables it.
    if (!minimumNotReached && testTimeout != 0 && origin != 0 && elapsedSeconds > static_cast<uint64_t>(testTimeout)) {
      platform::Log("[Veltrane] - Test timed out (timout set to %d sec)\n", testTimeout);
      timedOut = true;
    }
  }
  // The DOM element is still checked while the minimum duration holds the page open.
  CheckDomElement();
  if (minimumNotReached) return;

  bool done = false;
  const char* verdict = nullptr;
  bool forced = false;
  {
    EngineGuard lock(engineLock);
    // An end request or any error result ends the page at once, without the quiet checks.
    forced = endRequestSeen || resultCode != result_code::kSuccess;
    if (forced) {
      done = true;
    } else {
      // Quiet checks start only after a request was seen and no document is open (currentDocument
      // is 0), unless the page has already timed out.
      if (!(lastRequestTime != 0 && currentDocument == 0) && !timedOut) return;
      // Counted as outstanding: requests that showed activity but have no end yet.
      outstandingRequests = static_cast<int32_t>(
          std::count_if(openRequests.begin(), openRequests.end(),
                        [](const CWinInetRequest* request) { return request->activitySeen && request->end == 0; }));
      verdict = QuietPageVerdict(now);
      if (verdict != nullptr) {
        // A page found quiet at its deadline is recorded as ended, not timed out.
        timedOut = false;
        done = true;
      }
    }
  }
  if (!done && !timedOut) return;
  // While bodies are owed, each later tick returns here until they arrive or the wait limit
  // passes.
  if (AwaitingResponseBodies(now, timedOut)) return;
  LogPageDone(forced, verdict);

  // Any combine count other than 0 or 1 merges the next step into this measurement while steps
  // remain. Counts above 1 count down, so 3 merges the next two steps; a negative count is never
  // decremented and merges until the steps run out. The times are zeroed so the merged step starts
  // its own end detection.
  if (!xmlActive && scriptRunning && combineCount != 0 && combineCount != 1 && StepsRemain()) {
    if (combineCount > 1) --combineCount;
    {
      EngineGuard lock(engineLock);
      endTime = lastRequestTime = lastActivityTime = documentCompleteTime = 0;
    }
    ExecuteScript(false);
    return;
  }

  {
    EngineGuard lock(engineLock);
    SnapshotCpu(cpuBusyEnd, cpuTotalEnd);
    // In Web 2.0 mode, or when no end was recorded, the last request time becomes the end.
    if (endTime == 0 || abmMode != 0) endTime = lastRequestTime;
    pageStatus = timedOut ? PageStatus::kTimedOut : PageStatus::kEnded;
  }
  UpdateStatus(100);
  StopProgressCapture();
  if (saveEverything) {
    // The page is done: the last picture is taken here, after the ones still queued.
    WaitForQueuedCaptures();
    // The window is looked up again, since it may have changed during the page.
    FindBrowserWindow();
    AddCapture(browserWindow, kCaptureFullyLoaded);
  }
  SaveResults();
}

// Returns the log line for the quiet rule that ended the page, or null while it must keep waiting.
// Waiting covers an awaited DOM element or request not yet seen, required requests still open, and
// a pending JS-done signal. For example, in Web 2.0 mode with no request outstanding, an activity
// timeout of 2000 ms and last activity 2.5 s ago, the page ends.
const char* CTestState::QuietPageVerdict(int64_t now) const {
  auto millisecondsSince = [&](int64_t point) -> uint64_t {
    return static_cast<uint64_t>(base::ClampedMs(point, now, ticksPerMs));
  };
  bool waiting = (domElementTime == 0 && (!domElement.empty() || !domRequest.empty())) || !requiredRequests.empty() ||
                 waitForJSDone;
  if (waiting) return nullptr;
  if (abmMode == 0) {
    if (lastDocumentCompleteTime != 0 && millisecondsSince(lastDocumentCompleteTime) > kWeb10DelayMs) {
      return "[Veltrane] ***** Measured as Web 1.0\n";
    }
    return nullptr;
  }
  uint64_t sinceActivity = millisecondsSince(lastActivityTime);
  uint64_t sinceRequest = millisecondsSince(lastRequestTime);
  if ((outstandingRequests == 0 &&
       (sinceActivity > static_cast<uint64_t>(activityTimeout) || sinceRequest > kIdleLimitMs)) ||
      (outstandingRequests != 0 && sinceRequest > kIdleLimitWithRequestsMs)) {
    return "[Veltrane] ***** Measured as Web 2.0\n";
  }
  return nullptr;
}

void CTestState::LogPageDone(bool forced, const char* verdict) {
  EngineGuard lock(engineLock);
  if (forced) {
    platform::Log("[Veltrane] - Force exit. Error code = %d (0x%08X)\n", resultCode, static_cast<unsigned>(resultCode));
  }
  if (verdict != nullptr) platform::LogText(verdict);

  // All logged times are seconds from the first request.
  const int64_t origin = startTime;
  auto secondsSinceStart = [&](int64_t point) { return base::ClampedSeconds(origin, point, tickFrequency); };
  platform::Log(
      "[Veltrane] ***** Page Done\n[Veltrane]          Document ended: %0.3f sec\n"
      "[Veltrane]          Last Activity:  %0.3f sec\n[Veltrane]          DOM Element:  %0.3f sec\n",
      secondsSinceStart(documentCompleteTime), secondsSinceStart(lastRequestTime), secondsSinceStart(domElementTime));
}

bool CTestState::AwaitingResponseBodies(int64_t now, bool timedOut) {
  // A renderer that died owes nothing any more.
  if (!ResponseBodiesOwed() || pageCrashed) {
    // Resetting the start here means the next page's wait begins afresh.
    bodyWaitStart = 0;
    return false;
  }
  if (bodyWaitStart == 0) bodyWaitStart = now;
  // A timed-out page is late already.
  const uint64_t limitMs = timedOut ? kBodyWaitTimedOutMs : kBodyWaitMs;
  // Example: bodies still owed 10 s after the first owing tick (2 s for a timed-out page) end the
  // wait, and results are saved without them.
  const uint64_t waitedMs = static_cast<uint64_t>(now - bodyWaitStart) / static_cast<uint64_t>(ticksPerMs);
  if (waitedMs < limitMs) return true;
  platform::Log("[Veltrane] - Response bodies still missing after %" PRIu64 " ms: saving without them\n", waitedMs);
  bodyWaitStart = 0;
  return false;
}

// The script deadline is checked first and does not return. It empties the remaining steps, then
// falls into the page or no-measurement handling below.
void CTestState::OnTestWatchdog() {
  int32_t timeoutSeconds = 0;
  int64_t deadline = 0;
  int32_t scriptSeconds = 0;
  {
    EngineGuard lock(engineLock);
    timeoutSeconds = testTimeout;
    deadline = testDeadline;
    scriptSeconds = scriptTimeLimit;
  }
  if (deadline != 0 && platform::NowTicks() >= deadline) {
    // The whole script is over, whichever step it is at: nothing after this one runs.
    platform::Log("[Veltrane] - The script did not end within %d sec, ending the test\n", scriptSeconds);
    {
      // Only a result for which LoadedSoFar holds becomes a timeout; any other result code is
      // kept.
      EngineGuard lock(engineLock);
      xmlSteps.clear();
      if (active && result_code::LoadedSoFar(resultCode)) resultCode = result_code::kTimedOut;
    }
    scriptSteps.clear();
    if (scriptResult == result_code::kSuccess) scriptResult = result_code::kTimedOut;
  }
  if (active) {
    platform::Log("[Veltrane] - Test watchdog: the page did not end within %d sec, ending it\n", timeoutSeconds);
    {
      EngineGuard lock(engineLock);
      // A page that never sent a request ends at the watchdog's own time.
      if (endTime == 0) endTime = lastRequestTime != 0 ? lastRequestTime : platform::NowTicks();
      pageStatus = PageStatus::kTimedOut;
    }
    StopProgressCapture();
    SaveResults();
    return;
  }
  platform::Log("[Veltrane] - Test watchdog: no measurement started within %d sec, ending the test\n", timeoutSeconds);
  if (scriptRunning) {
    // A script that never started a measurement still finishes, marked as timed out unless it
    // already failed.
    if (scriptResult == result_code::kSuccess) scriptResult = result_code::kTimedOut;
    FinishScript();
    return;
  }
  EndTestUnmeasured(result_code::kTimedOut);
}

void CTestState::CheckReadyState() {
  // Only browsers on the calling thread are asked; the others keep their last recorded state.
  uint64_t threadId = platform::CurrentThreadId();
  int before = 0, after = 0;
  bool documentOpen = false;
  std::string documentUrl;
  {
    EngineGuard lock(engineLock);
    before = OverallReadyState(browsers);
    for (auto& tracker : browsers) {
      if (tracker.threadId == threadId && tracker.browser) tracker.readyState = tracker.browser->ReadyState();
    }
    after = OverallReadyState(browsers);
    documentOpen = currentDocument != 0;
    documentUrl = url;
  }
  // The status line and log are written only on a change of the overall state.
  if (after == before) return;
  readyState = after;
  const char* name = ReadyStateName(after);
  // Reaching complete while measuring an open document counts as document complete for the current
  // URL.
  if (after == 4 && active && documentOpen) DocumentComplete(documentUrl, 0);
  char text[100];
  snprintf(text, sizeof(text), "Browser ReadyState changed to %s\n", name);
  StatusUpdate(text);
  platform::LogText(text);
}

void CTestState::CheckDomElement() {
  std::string awaited;
  {
    EngineGuard lock(engineLock);
    // The element is searched for only after render start and only until it is found.
    if (domElement.empty() || domElementTime != 0 || startRenderTime == 0) return;
    awaited = domElement;
  }
  // The browser is asked without the lock: its reader thread needs it to deliver events.
  if (!FindDomElement(awaited)) return;
  {
    EngineGuard lock(engineLock);
    domElementTime = platform::NowTicks();
    // Finding the element counts as both activity and a request, which restarts the Web 2.0 idle
    // clocks.
    lastActivityTime = domElementTime;
    lastRequestTime = lastActivityTime;
  }
  platform::Log("[Veltrane] * DOM Element ID '%s' appeared\n", awaited.c_str());
  if (saveEverything) QueueCapture(kCaptureDomElement);
}

void CTestState::OnWindowPainted(int, int, int, int) {
  if (!active || pageCrashed) return;
  paintedSinceFrame = true;
  // Marks the window updated so the render check below captures.
  SetWindowUpdated(true);
  CheckRenderStart();
}

void CTestState::CheckRenderStart() {
  const browser::WindowHandle window = browserWindow;
  // Nothing is captured once both render moments are known, without a window service or live
  // window, or when nothing painted since the last capture.
  if (!active || RenderRecognized() || services.windows == nullptr || !services.windows->IsLiveWindow(window) ||
      !WindowUpdated()) {
    return;
  }
  // Pending drawing is flushed so the capture shows the latest paint.
  services.windows->FlushDrawing();
  // The times are set once the captures lock is left: it is never held around the engine lock.
  int64_t firstScreenAt = 0;
  // Both stay 0 when the capture recognizes nothing new.
  int64_t renderStartAt = 0;
  RecognizeRender(window, firstScreenAt, renderStartAt);
  if (firstScreenAt == 0 && renderStartAt == 0) return;
  EngineGuard lock(engineLock);
  if (firstScreenAt != 0) firstScreenTime = firstScreenAt;
  if (renderStartAt != 0) startRenderTime = renderStartAt;
}

bool CTestState::RenderRecognized() {
  EngineGuard lock(capturesLock);
  return renderStartFound && firstScreenCaptured;
}

void CTestState::RecognizeRender(browser::WindowHandle window, int64_t& firstScreenAt, int64_t& renderStartAt) {
  EngineGuard lock(capturesLock);
  // Cleared before capturing, so a paint during the capture marks the window updated again.
  SetWindowUpdated(false);
  int64_t now = platform::NowTicks();
  CapturedImage capture = CaptureWindow(window, kCaptureStartRender);
  capture.time = now;
  // A missing or tiny capture is dropped, and the cleared flag means the next check needs another
  // paint.
  if (!capture.image || capture.image->width() <= kMinimumCheckedSize ||
      capture.image->height() <= kMinimumCheckedSize) {
    return;
  }
  const platform::Image& image = *capture.image;

  browser::WindowRect rect;
  // The first screen also needs a screen rectangle with positive width and height.
  if (!firstScreenCaptured && services.windows->GetScreenRect(window, rect) && rect.Width() > 0 && rect.Height() > 0 &&
      IsFirstScreenPainted(image)) {
    firstScreenAt = now;
    AddCapturedImage(CapturedImage{capture.image, now, kCaptureFirstScreen});
    firstScreenCaptured = true;
  }

  if (!renderStartFound) {
    bool painted = true;
    // Only 15 to 24 bits per pixel are scanned; any other depth counts as painted at once.
    if (image.bitsPerPixel() >= 15 && image.bitsPerPixel() <= 24) {
      painted = false;
      // At 3 bytes per pixel this covers every column but the rightmost 30: a width of 800 gives
      // the first 2310 bytes of each row.
      const size_t lastByte = 3 * static_cast<size_t>(image.width() - kScrollBarMargin);
      // Rows count from the bottom.
      for (int row = kScrollBarMargin; row < image.height() && !painted; ++row) {
        // Any byte other than 0xFF in a row marks it painted, so an all-white viewport never
        // counts as render start.
        const uint8_t* bytes = image.Row(row);
        painted = std::any_of(bytes, bytes + lastByte, [](uint8_t b) { return b != 0xFF; });
      }
    }
    if (painted) {
      renderStartFound = true;
      renderStartAt = now;
      platform::Log("[Veltrane] * Render Start (Painted)");
      AddCapturedImage(CapturedImage{capture.image, now, kCaptureStartRender});
    }
  }
}

// Two stages must both find paint. First, a grid over the upper area: with height 630 and width
// 830, limit is 540, rows run 67, 134 and on below 540, and columns 100, 200 and on below 800.
// Second, rows counted from the top at height minus 35 and every 3 rows upward, down to just below
// limit: 595 through 541 here. Each row is scanned every 6 columns from 13 (from 10 after the
// first two rows) up to width minus 40, and two rows with a painted pixel are required.
bool CTestState::IsFirstScreenPainted(const platform::Image& image) {
  if (image.bitsPerPixel() < 15) return false;
  const int width = image.width();
  const int height = image.height();

  const int limit = static_cast<int>((height - 30) * 0.9);
  const int rowStep = limit / 8;
  const int columnStep = (width - 30) / 8;
  bool upperGrid = false;
  // Images too small for a step of at least one pixel skip the grid and return false.
  if (rowStep > 0 && columnStep > 0 && rowStep < limit) {
    for (int row = rowStep; row < limit && !upperGrid; row += rowStep) {
      for (int column = columnStep; column < width - 30; column += columnStep) {
        if (IsPaintedPixel(image, column, row)) {
          upperGrid = true;
          break;
        }
      }
    }
  }
  if (!upperGrid) return false;

  int countedRows = 0;
  for (int i = 0;; ++i) {
    int row = height - 35 - 3 * i;
    if (row <= limit) return false;
    for (int column = i < 2 ? 13 : 10; column < width - 40; column += 6) {
      if (IsPaintedPixel(image, column, row)) {
        // Only the first painted pixel in a row counts; the scan then moves to the next row.
        if (++countedRows == 2) return true;
        break;
      }
    }
  }
}

void CTestState::StartProgressCapture() {
  // Sampling starts once, only when everything is saved, and inside scripts only when data is
  // logged.
  if (progressTimer || !saveEverything || (scriptRunning && !logData)) return;
  {
    EngineGuard lock(progressLock);
    // All counters restart, so the first sample measures from this moment.
    sampleBytesIn = 0;
    lastSampleOffsetMs = 0;
    videoFrameCount = 0;
    lastFrameOffsetMs = 0;
    paintedSinceFrame = true;
    sampleIdle = sampleKernel = sampleUser = 0;
    lastSampleTime = 0;
  }
  SetWindowUpdated(true);
  FindBrowserWindow();
  if (topWindow != 0 && services.windows != nullptr) services.windows->MakeTopmost(topWindow);
  // Besides the periodic samples, one is taken right away, at offset 0.
  progressTimer = std::make_unique<platform::PeriodicTimer>(100, 100, [this] { SampleProgress(); });
  SampleProgress();
}

void CTestState::StopProgressCapture() { progressTimer.reset(); }

void CTestState::SampleProgress() {
  PingThreadWindows();
  FindBrowserWindow();
  // Copied first: the engine lock is never taken inside the progress lock.
  int64_t origin = 0;
  int64_t bytesSoFar = 0;
  {
    EngineGuard lock(engineLock);
    origin = startTime;
    bytesSoFar = bytesInTotal;
  }
  EngineGuard lock(progressLock);
  int64_t now = platform::NowTicks();
  if (!active) return;

  int64_t elapsedMs = base::ClampedMs(origin, now, ticksPerMs);
  // Rounded to the nearest 100 ms: 1249 ms gives 1200, 1250 gives 1300.
  int32_t offset = static_cast<int32_t>((elapsedMs + 50) / 100 * 100);
  // A second tick in the same 100 ms slot records no sample; offset 0 is always sampled.
  if (offset == lastSampleOffsetMs && offset != 0) {
    sampleBytesIn = bytesSoFar;
    return;
  }
  int32_t gap = offset > lastSampleOffsetMs ? offset - lastSampleOffsetMs : 0;

  const double seconds = base::ClampedSeconds(lastSampleTime, now, tickFrequency);
  lastSampleTime = now;
  int32_t bandwidth = 0;
  // Bits per second over the real time since the last sample: 50000 bytes in 0.5 s gives 800000.
  if (seconds > 0.0) bandwidth = static_cast<int32_t>(static_cast<double>(bytesSoFar - sampleBytesIn) * 8 / seconds);

  double cpu = 0.0;
  platform::CpuTimes times;
  if (platform::ReadCpuTimes(times)) {
    // The first reading only stores the baseline, so its CPU figure is 0.
    if (sampleIdle != 0 || sampleKernel != 0 || sampleUser != 0) {
      int64_t kernelUser = static_cast<int64_t>((times.kernel - sampleKernel) + (times.user - sampleUser));
      int64_t idle = static_cast<int64_t>(times.idle - sampleIdle);
      // Busy share of the CPU time since the last reading, held within 0 to 100.
      if (kernelUser > 0)
        cpu = static_cast<double>(std::clamp<int64_t>(100 * (kernelUser - idle) / kernelUser, 0, 100));
    }
    sampleIdle = times.idle;
    sampleKernel = times.kernel;
    sampleUser = times.user;
  }
  // The browser's memory: its whole process tree when it has one of its own.
  const uint64_t memoryBytes = browserProcessGroup != 0 ? platform::ProcessGroupPssBytes(browserProcessGroup)
                                                        : platform::ProcessWorkingSetBytes();
  // Kilobytes, truncated.
  int32_t memoryKb = static_cast<int32_t>(memoryBytes / 1024);

  if (gap > 100) {
    // Missed slots are filled: a 400 ms gap adds fillers at +100, +200 and +300. Each filler gets
    // a quarter of the bandwidth, and so does the real sample.
    int32_t parts = gap / 100;
    if (parts > 1) {
      for (int32_t i = 1; i < parts; ++i) {
        progressSamples.push_back(ProgressSample{lastSampleOffsetMs + 100 * i, 0, bandwidth / parts, cpu, memoryKb});
      }
      bandwidth /= parts;
    }
  }

  if (captureVideo && services.windows != nullptr && services.windows->IsLiveWindow(browserWindow)) {
    bool renderStarted = false;
    {
      EngineGuard captures(capturesLock);
      renderStarted = renderStartFound;
    }
    // The first 20 frames come every 100 ms, the next 20 every second, and later ones every 5
    // seconds.
    int32_t interval = videoFrameCount < 20 ? 100 : videoFrameCount < 40 ? 1000 : 5000;
    // The first frame is always taken. Later frames need render start, a paint since the last
    // frame and the interval elapsed.
    bool takeFrame = lastFrameOffsetMs == 0 || (renderStarted && paintedSinceFrame && offset > lastFrameOffsetMs &&
                                                offset - lastFrameOffsetMs >= interval);
    // A frame not taken because the last capture still runs is tried again at the next
    // sample, which keeps the paint that asked for it.
    if (takeFrame && QueueCaptureIfIdle(kCaptureProgress)) {
      // The paint flags are consumed only after render start, so the one frame before it leaves
      // them for the first frame after.
      if (renderStarted) {
        SetWindowUpdated(false);
        paintedSinceFrame = false;
      }
      ++videoFrameCount;
      // An offset of 0 is stored as 1, so the first-frame test does not pass again.
      lastFrameOffsetMs = offset != 0 ? offset : 1;
    }
  }

  progressSamples.push_back(ProgressSample{offset, now, bandwidth, cpu, memoryKb});
  lastSampleOffsetMs = offset;
  // The byte count is taken here, so the next bandwidth figure covers only bytes after this
  // sample.
  sampleBytesIn = bytesSoFar;
}
