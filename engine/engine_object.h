#pragma once
// The base layer of the one measurement engine: its lock, flags, timing points, lists of
// tracked events and browsers, captured images and the DOM search. Each later layer adds
// one concern.
//
// The layers, each in the folder of its subsystem, from the base up:
//   CVeltraneBase (here) > CXmlScript, CScriptEngine (script/) > CVeltraneReporting
//   (report/) > CDNSEvents, CSocketEvents, CWinInetEvents (net/) > CBrowserEvents,
//   CTestState (engine/) > CWatchDlg (shell/, the concrete engine).
// A layer writes its own fields; the base's fields are written by the layers named
// beside their groups below, and each group says which Reset clears it (some are kept
// for the whole run on purpose). The fields each lock guards carry GUARDED_BY, and Clang
// checks every source of the chain against it in every build (engine/CMakeLists.txt).
//
// Threads that enter the engine:
//   - the user-interface thread (platform::EventLoop): the page check, hand-off, test
//     watchdog and script sleep timers, script steps, the thread windows' checks,
//     SaveResults and Reset;
//   - the protocol's reader thread: browser events (navigation, document complete,
//     status, title, ready state, page bindings) and the network adapter's calls into
//     the request tracker, each at the instant the browser stamped it;
//   - the hook server's threads: the socket and name-lookup trackers;
//   - the X event thread: OnWindowPainted and the render check;
//   - the progress sampler's timer thread: SampleProgress;
//   - the capture thread (captureQueue): the captures that QueueCapture asks for, so that
//     no copy of the screen holds up the reader, the user-interface or the sampler thread.
// The shell publishes the engine in engine_globals::engine only once it is whole, and
// clears it before it goes; every event source tests that pointer.
//
// Locks (all re-entrant), nested one way only:
//   - engineLock guards the base's measurement fields, every tracked record, every
//     tracker list and map (the net/ layers' own state included) and the page figures.
//     Hold it to read or write them from any thread; the atomics may be read without
//     it. A layer field that only the user-interface thread touches (the script's
//     state, the output configuration) is not guarded; its layer says so.
//   - progressLock guards the sampler's state and progressSamples;
//   - capturesLock guards capturedImages; timedEventsLock guards timedEvents.
//   The browser side reads `networkSettings` only as one copy taken under engineLock
//   (CWinInetEvents::NetworkSettingsSnapshot), never field by field.
//   Take progressLock, capturesLock or timedEventsLock inside engineLock, capturesLock
//   inside progressLock, never the other way round: a thread that holds one of them and
//   needs an engine field copies it under engineLock first. Never hold engineLock while
//   calling out to the browser or waiting for it: the reader thread needs it to deliver
//   events.
//
// Tracked records: `events` owns every record from the moment it is added (AddEvent)
// until the next Reset; the trackers' lists and maps and the records' links to one
// another only observe them, and are cleared by the same Reset.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/recursive_lock.h"
#include "base/thread_annotations.h"
#include "browser/browser.h"
#include "engine/captured_image.h"
#include "engine/paint_hook_library.h"
#include "engine/progress_sample.h"
#include "engine/status_record.h"
#include "link/profiles.h"
#include "net/network_settings.h"
#include "net/request_moment.h"
#include "net/tracked_events.h"
#include "platform/image.h"
#include "platform/work_queue.h"
#include "report/custom_rule.h"

class CSocketConnect;
class CSocketRequest;
class CSocketInfo;
class CDnsLookup;

using EngineLock = base::RecursiveLock;
using EngineGuard = base::RecursiveGuard;

// The platform services the engine reaches its browser's windows and cache through.
struct EngineServices {
  browser::IWindowSystem* windows = nullptr;
  browser::IBrowserCache* cache = nullptr;
};

// One browser instance with the thread that created it.
struct CBrowserTracker {
  std::shared_ptr<browser::IBrowser> browser;
  uint64_t threadId = 0;
  int readyState = 0;
};

// Process-wide values beside the engine.
class CWatchDlg;
namespace engine_globals {
// The one engine; null before it is constructed and once it is being destroyed.
extern std::atomic<CWatchDlg*> engine;
// Set while a file download runs.
extern std::atomic<bool> downloadInProgress;
}  // namespace engine_globals

// Timers of the dialog window.
inline constexpr uint32_t kPageCheckTimer = 1;
inline constexpr uint32_t kHandOffTimer = 2;
// Bounds a test that stopped moving (see ArmTestWatchdog).
inline constexpr uint32_t kTestWatchdogTimer = 3;
// What the watchdog allows beyond a test's time-out, for its results to be saved.
inline constexpr int32_t kTestWatchdogGraceSeconds = 5;
inline constexpr uint32_t kScriptSleepTimer = 88888;

// Messages of the thread windows.
inline constexpr uint32_t kThreadWindowCheck = 32773;
inline constexpr uint32_t kThreadWindowDestroy = 32774;

class CVeltraneBase {
 public:
  explicit CVeltraneBase(const EngineServices& services);
  virtual ~CVeltraneBase();
  CVeltraneBase(const CVeltraneBase&) = delete;
  CVeltraneBase& operator=(const CVeltraneBase&) = delete;

  virtual void ClearCaptures();
  virtual void Reset();
  virtual void DoStartup(const std::string& url, bool newDocument) = 0;
  virtual void PositionBrowserWindow(int width, int height) = 0;
  virtual void StopTimers() = 0;
  virtual void StartTimer(uint32_t id, uint32_t intervalMs) = 0;
  virtual void OpenWatchDialog() = 0;
  virtual int32_t GetAbmMode();
  // `events` owns the record from now on.
  virtual void AddEvent(std::unique_ptr<CTrackedEvent> event);
  virtual void UpdateStatus(uint32_t minIntervalMs) = 0;
  virtual void RefreshDisplay(bool synchronous) = 0;
  virtual void PingThreadWindows() = 0;
  virtual void CheckReadyState() = 0;
  virtual void AttachBrowser(std::shared_ptr<browser::IBrowser> browser);
  virtual void DetachBrowser(const std::shared_ptr<browser::IBrowser>& browser);
  virtual bool SaveWaterfall(uint32_t flags, const std::string& path) = 0;
  virtual void SaveResults() = 0;
  virtual void ShowResultTabs() = 0;
  virtual void StartProgressCapture() = 0;
  virtual std::string GetServerRtt(uint32_t address) = 0;
  virtual void SetServerRtt(uint32_t address, int32_t ms) = 0;
  virtual void AddHostAddress(const std::string& host, uint32_t address) = 0;
  virtual int32_t HostAddressCount(const std::string& host) = 0;
  virtual void RecordClientPort(int64_t socket, int32_t socketId) = 0;
  virtual std::shared_ptr<browser::IDomElement> FindElementInDocument(std::string tag, std::string& attribute,
                                                                      const std::string& value, browser::MatchMode mode,
                                                                      browser::IDomDocument* document);
  virtual std::shared_ptr<browser::IDomElement> FindElementInBrowsers(const std::string& tag, std::string& attribute,
                                                                      const std::string& value,
                                                                      browser::MatchMode mode);
  virtual std::shared_ptr<browser::IDomElement> FindDomElement(const std::string& spec);

  // Hands a new record to `events`, its owner from now on, and returns it for the caller
  // to go on filling (under the engine lock).
  template <typename Record>
  Record* Track(std::unique_ptr<Record> record) {
    Record* kept = record.get();
    AddEvent(std::move(record));
    return kept;
  }

  // Captures: an empty capture (kind 6) when there is no window or nothing to copy.
  CapturedImage CaptureWindow(browser::WindowHandle window, int32_t kind);
  void AddCapture(browser::WindowHandle window, int32_t kind);
  void AddCapturedImage(CapturedImage capture);
  bool GetCapture(int32_t kind, platform::Image& image);
  // Captures of the browser window (found anew) taken on the capture thread and added in
  // the order asked for; one asked for before ClearCaptures is dropped if it ends after it.
  void QueueCapture(int32_t kind);
  // The same for a periodic frame, taken only when no capture runs or waits: a frame that
  // would come late is skipped, never queued. False when skipped.
  bool QueueCaptureIfIdle(int32_t kind);
  // Returns once every capture asked for so far has been added (or has failed).
  void WaitForQueuedCaptures();

  // The paint library's flag when it offers one, else the engine's own.
  void SetWindowUpdated(bool value) {
    if (paintHook.setWindowUpdated != nullptr) {
      paintHook.setWindowUpdated(value ? 1 : 0);
    } else {
      windowUpdated = value;
    }
  }
  bool WindowUpdated() const {
    return paintHook.windowUpdated != nullptr ? paintHook.windowUpdated() != 0 : windowUpdated.load();
  }
  // Busy and total processor time in 100 ns units; nothing is stored when unreadable.
  static void SnapshotCpu(int64_t& busy, int64_t& total);
  bool FindBrowserWindow();
  bool IsAdBlocked(const std::string& url) const;
  // Starts (or restarts) the watchdog of the handed-over test: unless the test moves on
  // (a measurement starts, a script step runs) within its time-out, `extraSeconds` and
  // the grace, the watchdog ends it, whatever the browser does or does not send. A test
  // whose time-out is 0 has no bound but `testDeadline`.
  void ArmTestWatchdog(int32_t extraSeconds = 0);
  // "Run" and "Cached" of the configuration: read when the engine is made, and again when
  // a test comes to a program that waited for it.
  void ReadRunAndView();
  // "Result" for the controller; the key is made anew when the store lost it (a store
  // that broke is set aside and a new one started).
  void WriteResultCode(int32_t code);
  // Ends the program once a test is over: the browsers of this thread quit and the main
  // window closes.
  void QuitBrowsersAndClose();

  // Runs the checks a thread window asks for on its own thread.
  void OnThreadWindowMessage(uint32_t message);
  // The checks themselves belong to the test-state layer, which installs them.
  std::function<void()> threadWindowChecks;

  // --- Locks (see the top of this file for what each guards and how they nest) ---
  mutable EngineLock engineLock;
  EngineLock progressLock ACQUIRED_AFTER(engineLock);
  EngineLock capturesLock ACQUIRED_AFTER(engineLock, progressLock);
  EngineLock timedEventsLock ACQUIRED_AFTER(engineLock);

  // --- Set before the engine is published, read-only after ---
  int64_t tickFrequency = 0;
  int64_t ticksPerMs = 0;
  // The clock when the engine was made, and its ticks per millisecond unrounded: the
  // timeline counts from there.
  int64_t engineCreatedTime = 0;
  double ticksPerMsExact = 0.0;
  // Product and version of the hosted browser, as it names itself (the shell).
  std::string browserName;
  std::string browserVersion;
  // The link the browser is measured through (the shell): "Connection Type" gives its
  // number, the text report and the HTTP archive its name and figures.
  connectivity::LinkProfile linkProfile;
  // Whether the side that reports sockets is to show each request head before it goes
  // out, so that the socket layer can rewrite it. Unset: nothing is told (the shell).
  std::function<void(bool)> requestHeadsWanted;
  // The window that receives the external paint hook's message (the shell).
  browser::WindowHandle paintNotifyWindow = 0;
  // Bound at construction; empty without the library.
  PaintHookLibrary paintHook;

  // --- Read without the lock (atomic) ---
  std::atomic<bool> active{false};
  std::atomic<bool> available{false};
  std::atomic<bool> interactive{false};
  std::atomic<bool> exitWhenDone{false};
  std::atomic<bool> scripted{false};
  // Found again by the sampler's thread while the X event thread checks paints against them.
  std::atomic<browser::WindowHandle> topWindow{0};
  std::atomic<browser::WindowHandle> browserWindow{0};
  std::atomic<bool> windowUpdated{false};

  // --- Tracked records and the trackers' views of them (engineLock) ---
  // Written by the trackers (net/); cleared by this layer's Reset.
  std::list<std::unique_ptr<CTrackedEvent>> events GUARDED_BY(engineLock);
  std::deque<CDnsLookup*> dnsLookups GUARDED_BY(engineLock);
  std::deque<CSocketConnect*> openConnects GUARDED_BY(engineLock);
  std::deque<CSocketRequest*> openSocketRequests GUARDED_BY(engineLock);
  std::deque<CWinInetRequest*> openRequests GUARDED_BY(engineLock);
  std::unordered_map<uint64_t, CWinInetRequest*> requestsByHandle GUARDED_BY(engineLock){257};
  // What the trackers learn of hosts and sockets for the whole run: a connect may come
  // in the measurement after the lookup or bind that named it, so no Reset clears these.
  std::unordered_map<uint32_t, std::string> hostByAddress GUARDED_BY(engineLock){257};
  std::unordered_map<int64_t, std::unique_ptr<CSocketInfo>> socketInfoBySocket GUARDED_BY(engineLock){257};
  std::unordered_map<int32_t, int32_t> clientPortBySocketId GUARDED_BY(engineLock){257};

  // --- Browsers and their threads (engineLock; AttachBrowser, DetachBrowser) ---
  std::vector<CBrowserTracker> browsers GUARDED_BY(engineLock);
  std::unordered_map<uint64_t, std::unique_ptr<browser::IThreadWindow>> threadWindows GUARDED_BY(engineLock){257};

  // --- The measurement (engineLock) ---
  // Written by the lifecycle (engine/) and the browser events; cleared by this Reset
  // unless said otherwise.
  // The store's "ABM" mode of the measurement (GetAbmMode, at DoStartup): 0 ends a page
  // at document complete (Web 1.0), 1 waits for the network to go quiet after it
  // (Web 2.0); -1 before the first measurement. Kept across Reset.
  int32_t abmMode GUARDED_BY(engineLock) = -1;
  int32_t currentDocument GUARDED_BY(engineLock) = 0;
  int32_t nextDocument GUARDED_BY(engineLock) = 1;
  // The trackers' byte totals.
  int32_t bytesOut GUARDED_BY(engineLock) = 0;
  int32_t bytesIn GUARDED_BY(engineLock) = 0;
  int32_t bytesOutDoc GUARDED_BY(engineLock) = 0;
  int32_t bytesInDoc GUARDED_BY(engineLock) = 0;
  int32_t outstandingRequests GUARDED_BY(engineLock) = 0;
  std::string url GUARDED_BY(engineLock);
  int32_t resultCode GUARDED_BY(engineLock) = 0;
  // URLs the browser navigated to in this measurement (the browser events' layer, which
  // also clears them).
  std::vector<std::string> visitedUrls GUARDED_BY(engineLock);
  std::vector<StatusRecord> statusTexts GUARDED_BY(engineLock);
  std::string pageTitle GUARDED_BY(engineLock);
  // 1 when the base page declares itself an adult site (the reporting layer).
  int32_t adultSiteScore GUARDED_BY(engineLock) = 0;

  // --- The test's settings (engineLock) ---
  // Written by the configuration (engine/test_configuration.cpp), the hand-off and the
  // script commands; kept across Reset, each test reads them anew.
  std::string domElement GUARDED_BY(engineLock);
  std::string domRequest GUARDED_BY(engineLock);
  std::vector<std::string> requiredRequests GUARDED_BY(engineLock);
  RequestMoment domRequestMode GUARDED_BY(engineLock) = RequestMoment::kEnd;
  std::string endRequest GUARDED_BY(engineLock);
  int32_t imageQuality GUARDED_BY(engineLock) = 30;
  bool pngScreenShot GUARDED_BY(engineLock) = false;
  bool bodies GUARDED_BY(engineLock) = false;
  bool htmlbody GUARDED_BY(engineLock) = false;
  int32_t minimumDuration GUARDED_BY(engineLock) = 0;
  std::vector<std::string> adBlockList GUARDED_BY(engineLock);
  // The step's network settings. The browser side reads them only as one copy taken
  // under the lock (CWinInetEvents::NetworkSettingsSnapshot).
  net::NetworkSettings networkSettings GUARDED_BY(engineLock);
  // A host override rewrites heads: they are wanted exactly while one is set. Called
  // whenever the overrides change.
  void HostOverridesChanged() REQUIRES(engineLock);
  std::vector<uint32_t> dnsServers GUARDED_BY(engineLock);
  std::vector<CustomRule> customRules GUARDED_BY(engineLock);
  int32_t runNumber GUARDED_BY(engineLock) = 0;
  bool cached GUARDED_BY(engineLock) = false;
  std::string baseUrl GUARDED_BY(engineLock);
  std::string urlOptions GUARDED_BY(engineLock);
  bool fileDownload GUARDED_BY(engineLock) = false;
  int32_t testTimeout GUARDED_BY(engineLock) = 240;
  // A scripted test's whole run, in seconds ("Script Timeout"); 0: no bound.
  int32_t scriptTimeLimit GUARDED_BY(engineLock) = 600;
  // When the whole scripted test is over (counter value); 0 while unbounded.
  int64_t testDeadline GUARDED_BY(engineLock) = 0;
  int32_t activityTimeout GUARDED_BY(engineLock) = 2000;
  int32_t clearShortTermCacheSecs GUARDED_BY(engineLock) = 0;
  // The mode a script set for its steps; -1: none (the store's decides).
  int32_t abmOverride GUARDED_BY(engineLock) = -1;

  // --- Timing points (engineLock): raw tick values, 0 = not yet ---
  // Cleared by this Reset, except lastActivityTime and lastRequestTime.
  int64_t startTime GUARDED_BY(engineLock) = 0;
  // When the current measurement started (DoStartup): its start until a request fixes
  // `startTime`, so that a page without requests still times out and reports its times.
  int64_t measurementStartTime GUARDED_BY(engineLock) = 0;
  int64_t endTime GUARDED_BY(engineLock) = 0;
  int64_t documentCompleteTime GUARDED_BY(engineLock) = 0;
  int64_t lastDocumentCompleteTime GUARDED_BY(engineLock) = 0;
  int64_t firstByteTime GUARDED_BY(engineLock) = 0;
  int64_t lastActivityTime GUARDED_BY(engineLock) = 0;
  int64_t lastRequestTime GUARDED_BY(engineLock) = 0;
  int64_t domElementTime GUARDED_BY(engineLock) = 0;
  int64_t startRenderTime GUARDED_BY(engineLock) = 0;
  int64_t firstScreenTime GUARDED_BY(engineLock) = 0;
  int64_t basePageEndTime GUARDED_BY(engineLock) = 0;
  int64_t titleTime GUARDED_BY(engineLock) = 0;
  int64_t wallClockStart GUARDED_BY(engineLock) = 0;
  int64_t cpuBusyStart GUARDED_BY(engineLock) = 0, cpuTotalStart GUARDED_BY(engineLock) = 0;
  int64_t cpuBusyDoc GUARDED_BY(engineLock) = 0, cpuTotalDoc GUARDED_BY(engineLock) = 0;
  int64_t cpuBusyEnd GUARDED_BY(engineLock) = 0, cpuTotalEnd GUARDED_BY(engineLock) = 0;

  // --- Flags of other layers that this Reset clears (engineLock) ---
  // The request tracker's (net/wininet_events.cpp).
  bool firstRequestSeen GUARDED_BY(engineLock) = false;
  int32_t basePageRedirects GUARDED_BY(engineLock) = 0;
  // The reporting layer's.
  bool resultsProcessed GUARDED_BY(engineLock) = false;
  // The handed-over test has written its "Result" (every test must, however it ends).
  // Kept across Reset: it belongs to the test, not to one measurement.
  bool resultWritten GUARDED_BY(engineLock) = false;

  // --- Under their own locks ---
  // Timeline records for a developer-tools viewer, each one JSON text.
  std::vector<std::string> timedEvents GUARDED_BY(timedEventsLock);
  std::vector<CapturedImage> capturedImages GUARDED_BY(capturesLock);
  // Moved on by ClearCaptures; a queued capture of an older generation is dropped.
  uint64_t captureGeneration GUARDED_BY(capturesLock) = 0;
  std::vector<ProgressSample> progressSamples GUARDED_BY(progressLock);

 protected:
  EngineServices services;
  int64_t lastThreadWindowPing GUARDED_BY(engineLock) = 0;

 private:
  std::function<void()> CaptureTask(int32_t kind);
  // Last, so that it stops (finishing the capture in hand) before anything it uses goes.
  platform::WorkQueue captureQueue;
};
