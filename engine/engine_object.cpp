/*
 * Holds the base layer's working code. The constructor reads the clock and the store's run and
 * view, Reset empties one measurement under engineLock, and AddEvent takes in each tracked record
 * and fixes time zero at the browser's first request. Browsers are listed with the thread that
 * attached them, each such thread getting one thread window, and DOM searches look only in the
 * calling thread's browsers. Captures are taken on the caller's thread (AddCapture) or as tasks on
 * captureQueue, which keep their image only when no ClearCaptures ran between asking and
 * finishing. The watchdog, result writing and closing serve a handed-over test.
 */
#include "engine/engine_object.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/header_text.h"
#include "base/result_codes.h"
#include "base/store_names.h"
#include "engine/element_spec.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "platform/system_figures.h"
#include "platform/thread.h"

namespace engine_globals {
std::atomic<CWatchDlg*> engine{nullptr};
std::atomic<bool> downloadInProgress{false};
}  // namespace engine_globals

CVeltraneBase::CVeltraneBase(const EngineServices& engineServices) : services(engineServices) {
  tickFrequency = platform::TickFrequency();
  // Whole ticks per millisecond, rounded down; ticksPerMsExact keeps the fraction, so a 2,500,500
  // Hz counter gives 2500 here and 2500.5 there.
  ticksPerMs = tickFrequency / 1000;
  engineCreatedTime = platform::NowTicks();
  ticksPerMsExact = static_cast<double>(tickFrequency) / 1000.0;
  paintHook = PaintHookLibrary::Load(platform::ProgramDirectory() + "/" + kPaintHookLibraryName);
  ReadRunAndView();
}

void CVeltraneBase::ReadRunAndView() {
  auto key = platform::RegistryKey::Open(platform::RegRoot::CurrentUser, store::kConfigurationKey);
  // Without the configuration key, runNumber and cached keep their current values.
  if (!key) return;
  uint32_t run = 0, view = 0;
  // The store is read before engineLock is taken, and only values present in it replace the
  // fields; any nonzero "Cached" means a cached view.
  const bool runGiven = key->ReadDword("Run", run);
  const bool viewGiven = key->ReadDword("Cached", view);
  EngineGuard lock(engineLock);
  if (runGiven) runNumber = static_cast<int32_t>(run);
  if (viewGiven) cached = view != 0;
}

CVeltraneBase::~CVeltraneBase() = default;

void CVeltraneBase::ClearCaptures() {
  {
    // capturesLock is let go before progressLock is taken, since the nesting allows capturesLock
    // inside progressLock and never the reverse. Raising the generation makes captures still
    // queued drop their images.
    EngineGuard lock(capturesLock);
    capturedImages.clear();
    ++captureGeneration;
  }
  EngineGuard lock(progressLock);
  progressSamples.clear();
}

void CVeltraneBase::Reset() {
  EngineGuard lock(engineLock);
  try {
    // The trackers' lists and map point into records that `events` owns, so they are emptied in
    // the same step as `events`.
    dnsLookups.clear();
    openConnects.clear();
    openSocketRequests.clear();
    openRequests.clear();
    requestsByHandle.clear();
    events.clear();

    bytesOut = bytesIn = bytesOutDoc = bytesInDoc = 0;
    startTime = measurementStartTime = endTime = documentCompleteTime = lastDocumentCompleteTime = 0;
    firstByteTime = domElementTime = startRenderTime = firstScreenTime = 0;
    basePageEndTime = titleTime = 0;
    pageTitle.clear();
    url.clear();
    cpuBusyStart = cpuTotalStart = cpuBusyDoc = cpuTotalDoc = cpuBusyEnd = cpuTotalEnd = 0;

    adultSiteScore = 0;

    // A fresh measurement counts as a success until something sets otherwise; documents are
    // numbered again from 1.
    resultCode = result_code::kSuccess;
    currentDocument = 0;
    nextDocument = 1;
    outstandingRequests = 0;
    active = false;
    firstRequestSeen = false;
    basePageRedirects = 0;
    resultsProcessed = false;

    statusTexts.clear();
    // Called with engineLock held, which the nesting allows: capturesLock, progressLock and
    // timedEventsLock all come after engineLock.
    ClearCaptures();
    EngineGuard timedLock(timedEventsLock);
    timedEvents.clear();
  } catch (const std::exception& fault) {
    // A fault while clearing must never keep the engine locked or stop the reset chain.
    platform::Log("[Veltrane] - Reset: clearing the measurement failed (%s); what was left is kept\n", fault.what());
  } catch (...) {
    platform::Log("[Veltrane] - Reset: clearing the measurement failed; what was left is kept\n");
  }
}

int32_t CVeltraneBase::GetAbmMode() {
  EngineGuard lock(engineLock);
  int32_t mode = -1;
  // A script's own mode wins while scripted unless it is -1; otherwise the store's "ABM" decides,
  // and 1 is used when the key or value is missing. Example: scripted with abmOverride 0 gives 0;
  // unscripted with no "ABM" gives 1.
  if (scripted) mode = abmOverride;
  if (mode == -1) {
    mode = 1;
    if (auto key = platform::RegistryKey::Open(platform::RegRoot::CurrentUser, store::kConfigurationKey)) {
      uint32_t value = 0;
      if (key->ReadDword("ABM", value)) mode = static_cast<int32_t>(value);
    }
  }
  // The chosen mode is also stored in abmMode.
  abmMode = mode;
  return abmMode;
}

void CVeltraneBase::HostOverridesChanged() {
  // Nothing happens when no listener is installed; otherwise it is told true exactly while at
  // least one override is set.
  if (requestHeadsWanted) requestHeadsWanted(!networkSettings.hostOverrides.empty());
}

void CVeltraneBase::AddEvent(std::unique_ptr<CTrackedEvent> event) {
  EngineGuard lock(engineLock);
  // Only the first WinInet request of a measurement fixes startTime and starts the progress
  // capture; later ones, and records of other types, are just appended.
  if (startTime == 0 && event->type == kWinInetRequestType) {
    StartProgressCapture();
    startTime = event->start;
    firstByteTime = 0;
    // Nothing starts before time zero. The browser's news of its first request may come
    // after the hook's news of what followed it (its connect): a record that started or
    // ended after time zero keeps that instant.
    for (auto& earlier : events) {
      // Example: with startTime 1000, a connect recorded from 990 to 995 becomes 1000 to 1001; an
      // end of 0 (still open) stays 0.
      earlier->start = std::max(earlier->start, startTime);
      if (earlier->end != 0) earlier->end = std::max(earlier->end, startTime + 1);
    }
  }
  events.push_back(std::move(event));
}

void CVeltraneBase::ArmTestWatchdog(int32_t extraSeconds) {
  // A test run by hand is ended by hand; a time-out of 0 asks for none.
  int32_t timeoutSeconds = 0;
  int64_t deadline = 0;
  {
    EngineGuard lock(engineLock);
    timeoutSeconds = testTimeout;
    deadline = testDeadline;
  }
  // Nothing is armed unless the program exits when done and there is a time-out or a deadline.
  if (!exitWhenDone || (timeoutSeconds <= 0 && deadline == 0)) return;
  int64_t delayMs = INT64_MAX;
  if (timeoutSeconds > 0) {
    // Example: time-out 240, extraSeconds 10 and grace 5 give 255,000 ms; a negative extraSeconds
    // counts as 0.
    delayMs = (int64_t{timeoutSeconds} + std::max(extraSeconds, 0) + kTestWatchdogGraceSeconds) * 1000;
  }
  // Rounded up: a timer that fired a moment before the deadline would not find it reached.
  if (deadline != 0) {
    // Ticks left become milliseconds rounded up, at least 1: with 1000 ticks per ms, 2,500 ticks
    // left give 3 ms, and a deadline already past fires after 1 ms. The earlier of the two bounds
    // is used.
    delayMs = std::min(delayMs, std::max<int64_t>((deadline - platform::NowTicks() + ticksPerMs - 1) / ticksPerMs, 1));
  }
  // Longer delays are cut to what a 32-bit interval holds.
  StartTimer(kTestWatchdogTimer, static_cast<uint32_t>(std::min<int64_t>(delayMs, UINT32_MAX)));
}

void CVeltraneBase::WriteResultCode(int32_t code) {
  {
    EngineGuard lock(engineLock);
    // Marked before the write, so a failed write still counts as written; the failure is only
    // logged.
    resultWritten = true;
  }
  auto key = platform::RegistryKey::Create(platform::RegRoot::CurrentUser, store::kHandOffKey);
  if (!key || !key->WriteDword(store::kResultValue, static_cast<uint32_t>(code))) {
    platform::Log("[Veltrane] *** Result %d could not be written to the value store\n", code);
  }
}

void CVeltraneBase::QuitBrowsersAndClose() {
  available = false;
  std::vector<std::shared_ptr<browser::IBrowser>> own;
  const uint64_t thread = platform::CurrentThreadId();
  {
    EngineGuard lock(engineLock);
    // Only browsers this thread attached are quit, and only after engineLock is let go, since
    // calls into the browser must not hold it.
    for (const auto& tracker : browsers) {
      if (tracker.threadId == thread && tracker.browser) own.push_back(tracker.browser);
    }
  }
  for (const auto& ownBrowser : own) ownBrowser->Quit();
  if (services.windows != nullptr) services.windows->PostClose(topWindow);
}

void CVeltraneBase::AttachBrowser(std::shared_ptr<browser::IBrowser> attached) {
  uint64_t threadId = platform::CurrentThreadId();
  bool needsThreadWindow = false;
  {
    EngineGuard lock(engineLock);
    browsers.push_back(CBrowserTracker{attached, threadId, 0});
    // The first browser that names a top window sets topWindow; later ones leave it.
    if (topWindow == 0 && attached) topWindow = attached->TopWindow();
    // Each thread gets one thread window, made for its first browser; it is created outside the
    // lock.
    needsThreadWindow = threadWindows.find(threadId) == threadWindows.end();
  }
  if (!needsThreadWindow || services.windows == nullptr) return;
  char name[64];
  // The name carries the thread id's low 32 bits in hex: thread 0x1A2B gives "Veltrane Thread
  // Window 00001A2B".
  snprintf(name, sizeof(name), "Veltrane Thread Window %08X", static_cast<unsigned>(threadId));
  auto window =
      services.windows->CreateThreadWindow(name, [this](uint32_t message) { OnThreadWindowMessage(message); });
  if (!window) return;  // the thread's checks then run from timer 1 only
  EngineGuard lock(engineLock);
  threadWindows.emplace(threadId, std::move(window));
}

void CVeltraneBase::DetachBrowser(const std::shared_ptr<browser::IBrowser>& detached) {
  uint64_t threadId = platform::CurrentThreadId();
  EngineGuard lock(engineLock);
  // Every tracker of that browser is removed; the thread window stays while any other browser of
  // this thread remains.
  std::erase_if(browsers, [&](const CBrowserTracker& tracker) { return tracker.browser == detached; });
  bool threadStillUsed = std::any_of(browsers.begin(), browsers.end(),
                                     [&](const CBrowserTracker& tracker) { return tracker.threadId == threadId; });
  if (threadStillUsed) return;
  auto found = threadWindows.find(threadId);
  if (found == threadWindows.end()) return;
  // The window leaves the map and is asked by message to destroy itself; this object is released
  // when the function returns.
  std::unique_ptr<browser::IThreadWindow> window = std::move(found->second);
  threadWindows.erase(found);
  window->Post(kThreadWindowDestroy);
}

void CVeltraneBase::OnThreadWindowMessage(uint32_t message) {
  // Checks run only for kThreadWindowCheck, while a measurement is active and once the test-state
  // layer has installed them.
  if (message != kThreadWindowCheck || !active || !threadWindowChecks) return;
  threadWindowChecks();
}

CapturedImage CVeltraneBase::CaptureWindow(browser::WindowHandle window, int32_t kind) {
  CapturedImage capture;
  // Without a window or a window system the capture comes back empty, of kind kCaptureEmpty, yet
  // stamped with the time it was asked for.
  if (window == 0 || services.windows == nullptr) return capture;
  browser::WindowRect rect;
  auto image = std::make_shared<platform::Image>();
  // A window of zero width or height is not copied; its capture stays empty.
  if (services.windows->GetScreenRect(window, rect) && rect.Width() != 0 && rect.Height() != 0) {
    // The pixels are the display's at the moment it is asked; reading them back and
    // converting them takes several milliseconds more, which are not the picture's.
    capture.time = platform::NowTicks();
    if (services.windows->Capture(window, *image) && !image->empty()) {
      capture.image = std::move(image);
      capture.kind = kind;
    }
  }
  // The time is set even for a failed capture, so every capture carries a moment.
  if (capture.time == 0) capture.time = platform::NowTicks();
  return capture;
}

void CVeltraneBase::AddCapture(browser::WindowHandle window, int32_t kind) {
  if (window == 0) return;
  CapturedImage capture = CaptureWindow(window, kind);
  // A failed capture is never listed; the checks wait for a later paint.
  if (!capture.image) return;
  AddCapturedImage(std::move(capture));
}

void CVeltraneBase::AddCapturedImage(CapturedImage capture) {
  EngineGuard lock(capturesLock);
  capturedImages.push_back(std::move(capture));
}

bool CVeltraneBase::GetCapture(int32_t kind, platform::Image& image) {
  EngineGuard lock(capturesLock);
  // The first capture of the kind, in the order captures were added, is copied out under the lock.
  for (const auto& capture : capturedImages) {
    if (capture.kind == kind && capture.image) {
      image = *capture.image;
      return true;
    }
  }
  return false;
}

std::function<void()> CVeltraneBase::CaptureTask(int32_t kind) {
  uint64_t generation = 0;
  {
    EngineGuard lock(capturesLock);
    // The generation is read when the capture is asked for; if ClearCaptures raises it, say from 4
    // to 5, before the task ends, the task's image is dropped.
    generation = captureGeneration;
  }
  return [this, kind, generation] {
    // The sampler has just found the window for its frames; other captures find it here,
    // off the thread that asked.
    if (kind != kCaptureProgress) FindBrowserWindow();
    // The copy is made without capturesLock; the lock is held only to append.
    CapturedImage capture = CaptureWindow(browserWindow, kind);
    if (!capture.image) return;
    EngineGuard lock(capturesLock);
    if (generation == captureGeneration) capturedImages.push_back(std::move(capture));
  };
}

void CVeltraneBase::QueueCapture(int32_t kind) { captureQueue.Post(CaptureTask(kind)); }

bool CVeltraneBase::QueueCaptureIfIdle(int32_t kind) { return captureQueue.PostIfIdle(CaptureTask(kind)); }

void CVeltraneBase::WaitForQueuedCaptures() { captureQueue.WaitIdle(); }

void CVeltraneBase::SnapshotCpu(int64_t& busy, int64_t& total) {
  platform::CpuTimes times;
  if (!platform::ReadCpuTimes(times)) return;
  // Busy is total less idle: kernel 600, user 300 and idle 500 give total 900 and busy 400. On a
  // failed read both outputs are left as they were.
  total = static_cast<int64_t>(times.kernel + times.user);
  busy = total - static_cast<int64_t>(times.idle);
}

bool CVeltraneBase::FindBrowserWindow() {
  // The window stays set while the search runs: a paint checked meanwhile must see it.
  browser::WindowHandle content = 0, top = 0;
  // On failure browserWindow is zeroed while topWindow keeps its last value.
  if (services.windows == nullptr || !services.windows->FindBrowserWindow(content, top) || content == 0) {
    browserWindow = 0;
    return false;
  }
  browserWindow = content;
  topWindow = top;
  // The paint hook is pointed at the new content window, to report its paints to paintNotifyWindow
  // with kPaintHookMessage.
  if (paintHook.setWindow != nullptr) paintHook.setWindow(content, paintNotifyWindow, kPaintHookMessage);
  return true;
}

bool CVeltraneBase::IsAdBlocked(const std::string& requestUrl) const {
  EngineGuard lock(engineLock);
  return std::any_of(adBlockList.begin(), adBlockList.end(),
                     [&](const std::string& entry) { return requestUrl.find(entry) != std::string::npos; });
}

std::shared_ptr<browser::IDomElement> CVeltraneBase::FindDomElement(const std::string& spec) {
  ElementSpec parsed = ParseElementSpec(spec);
  return FindElementInBrowsers(parsed.tag, parsed.attribute, parsed.value, parsed.mode);
}

std::shared_ptr<browser::IDomElement> CVeltraneBase::FindElementInBrowsers(const std::string& tag,
                                                                           std::string& attribute,
                                                                           const std::string& value,
                                                                           browser::MatchMode mode) {
  uint64_t threadId = platform::CurrentThreadId();
  std::vector<CBrowserTracker> trackers;
  {
    EngineGuard lock(engineLock);
    // The list is copied under engineLock and searched outside it, since asking browsers for their
    // documents must not hold the lock.
    trackers = browsers;
  }
  // Only browsers attached by the calling thread are searched, in the order attached; the first
  // match is returned.
  for (const auto& tracker : trackers) {
    if (tracker.threadId != threadId || !tracker.browser) continue;
    auto document = tracker.browser->Document();
    if (!document) continue;
    if (auto element = FindElementInDocument(tag, attribute, value, mode, document.get())) return element;
  }
  return nullptr;
}

std::shared_ptr<browser::IDomElement> CVeltraneBase::FindElementInDocument(std::string tag, std::string& attribute,
                                                                           const std::string& value,
                                                                           browser::MatchMode mode,
                                                                           browser::IDomDocument* document) {
  if (document == nullptr) return nullptr;
  // The name is compared case-insensitively, so "CLASS" also becomes "className"; the caller's
  // attribute is rewritten in place, and later documents in the same search get the rewritten
  // name.
  std::string lowered = attribute;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The class attribute is "className" to the document model, in frames as well.
  if (lowered == "class") attribute = "className";
  return document->FindElement(browser::ElementQuery{std::move(tag), attribute, value, mode});
}
