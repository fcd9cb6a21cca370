#pragma once
// The base layer of the one measurement engine: its lock, flags, timing points, lists of
// tracked events and browsers, captured images and the DOM search. Each later layer adds
// one concern; the slot comments give each virtual operation's place in the whole table.
//
// The layers, each in the folder of its subsystem, from the base up:
//   CVeltraneBase (here) > CXmlScript, CScriptEngine (script/) > CVeltraneReporting
//   (report/) > CDNSEvents, CSocketEvents, CWinInetEvents (net/) > CBrowserEvents,
//   CTestState (engine/) > CWatchDlg (shell/, the concrete engine).
// A layer writes its own fields; the base's fields are written by the layers named
// beside them. Every field of a layer is reset by that layer's Reset.
//
// Threads that enter the engine:
//   - the user-interface thread (platform::EventLoop): timers 1, 2 and 88888, the
//     hand-off, script steps, the thread windows' checks, SaveResults and Reset;
//   - the protocol's reader thread: browser events (navigation, document complete,
//     status, title, ready state, page bindings) and the network adapter's calls into
//     the request tracker, each at the instant the browser stamped it;
//   - the hook server's threads: the socket and name-lookup trackers;
//   - the X event thread: OnWindowPainted;
//   - the progress sampler's timer thread: SampleProgress;
//   - the capture thread (captureQueue): the captures that QueueCapture asks for, so that
//     no copy of the screen holds up the reader, the user-interface or the sampler thread.
// The shell publishes the engine in engine_globals::engine only once it is whole, and
// clears it before it goes; every event source tests that pointer.
//
// Locks (all re-entrant), nested one way only:
//   - engineLock guards every measurement field of every layer, every tracked record,
//     and every tracker list and map. Hold it to read or write them from any thread;
//     the atomic flags (active, available, interactive, scripted, exitWhenDone) may be
//     read without it.
//   - progressLock guards the sampler's state and progressSamples;
//   - capturesLock guards capturedImages; timedEventsLock guards timedEvents.
//   The browser side reads `networkSettings` only as one copy taken under engineLock
//   (CWinInetEvents::NetworkSettingsSnapshot), never field by field.
//   Take capturesLock or timedEventsLock inside engineLock, capturesLock inside
//   progressLock, never the other way round. Never hold engineLock while calling out to
//   the browser or waiting for it: the reader thread needs it to deliver events.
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

#include "browser/browser.h"
#include "engine/captured_image.h"
#include "engine/paint_hook_library.h"
#include "engine/progress_sample.h"
#include "engine/status_record.h"
#include "net/network_settings.h"
#include "net/tracked_events.h"
#include "platform/image.h"
#include "platform/work_queue.h"
#include "report/custom_rule.h"

class CSocketConnect;
class CSocketRequest;
class CSocketInfo;
class CDnsLookup;

using EngineLock = std::recursive_mutex;
using EngineGuard = std::lock_guard<std::recursive_mutex>;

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
  virtual ~CVeltraneBase();                                   // slot 0
  CVeltraneBase(const CVeltraneBase&) = delete;
  CVeltraneBase& operator=(const CVeltraneBase&) = delete;

  virtual void ClearCaptures();                               // slot 1
  virtual void Reset();                                       // slot 2
  virtual void DoStartup(const std::string& url, bool newDocument) = 0;  // slot 3
  virtual void PositionBrowserWindow(int width, int height) = 0;          // slot 4
  virtual void StopTimers() = 0;                              // slot 5
  virtual void StartTimer(uint32_t id, uint32_t intervalMs) = 0;  // slot 6
  virtual void OpenWatchDialog() = 0;                         // slot 7
  virtual int32_t GetAbmMode();                               // slot 8
  // `events` owns the record from now on.
  virtual void AddEvent(std::unique_ptr<CTrackedEvent> event);  // slot 9
  virtual void UpdateStatus(uint32_t minIntervalMs) = 0;      // slot 10
  virtual void RefreshDisplay(bool synchronous) = 0;          // slot 11
  virtual void PingThreadWindows() = 0;                       // slot 12
  virtual void CheckReadyState() = 0;                         // slot 13
  virtual void AttachBrowser(std::shared_ptr<browser::IBrowser> browser);  // slot 14
  virtual void DetachBrowser(const std::shared_ptr<browser::IBrowser>& browser);  // slot 15
  virtual bool SaveWaterfall(uint32_t flags, const std::string& path) = 0;  // slot 16
  virtual void SaveResults() = 0;                             // slot 17
  virtual void ShowResultTabs() = 0;                          // slot 18
  virtual void StartProgressCapture() = 0;                    // slot 19
  virtual std::string GetServerRtt(uint32_t address) = 0;     // slot 20
  virtual void SetServerRtt(uint32_t address, int32_t ms) = 0;  // slot 21
  virtual void AddHostAddress(const std::string& host, uint32_t address) = 0;  // slot 22
  virtual int32_t HostAddressCount(const std::string& host) = 0;  // slot 23
  virtual void RecordClientPort(int64_t socket, int32_t socketId) = 0;  // slot 24
  virtual std::shared_ptr<browser::IDomElement> FindElementInDocument(  // slot 25
      std::string tag, std::string& attribute, const std::string& value, browser::MatchMode mode,
      browser::IDomDocument* document);
  virtual std::shared_ptr<browser::IDomElement> FindElementInBrowsers(  // slot 26
      const std::string& tag, std::string& attribute, const std::string& value,
      browser::MatchMode mode);
  virtual std::shared_ptr<browser::IDomElement> FindDomElement(const std::string& spec);  // slot 27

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

  // --- State and identity ---
  std::unordered_map<uint32_t, std::string> hostByAddress{257};
  std::list<std::unique_ptr<CTrackedEvent>> events;
  std::deque<CDnsLookup*> dnsLookups;
  std::deque<CSocketConnect*> openConnects;
  std::deque<CSocketRequest*> openSocketRequests;
  std::deque<CWinInetRequest*> openRequests;
  std::unordered_map<int64_t, std::unique_ptr<CSocketInfo>> socketInfoBySocket{257};
  std::unordered_map<uint64_t, CWinInetRequest*> requestsByHandle{257};
  std::unordered_map<uint64_t, std::unique_ptr<browser::IThreadWindow>> threadWindows{257};
  std::vector<std::string> visitedUrls;
  std::vector<StatusRecord> statusTexts;
  mutable EngineLock engineLock;
  EngineLock progressLock;
  std::atomic<uint8_t> active{0};
  std::atomic<uint8_t> available{0};
  int32_t abmMode = -1;
  int32_t currentDocument = 0;
  int32_t nextDocument = 1;
  int32_t cached = 0;
  int32_t bytesOut = 0;
  int32_t bytesIn = 0;
  int32_t bytesOutDoc = 0;
  int32_t bytesInDoc = 0;
  int32_t outstandingRequests = 0;
  std::string url;
  int32_t resultCode = 0;
  std::atomic<uint8_t> interactive{0};
  std::string domElement;
  std::string domRequest;
  std::vector<std::string> requiredRequests;
  int32_t domRequestMode = 0;
  std::string endRequest;
  int32_t imageQuality = 30;
  int32_t pngScreenShot = 0;
  int32_t bodies = 0;
  int32_t htmlbody = 0;
  int32_t minimumDuration = 0;
  std::vector<std::string> adBlockList;
  // The step's network settings, written by the configuration and the script commands.
  net::NetworkSettings networkSettings;
  // Whether the side that reports sockets is to show each request head before it goes
  // out, so that the socket layer can rewrite it. Unset: nothing is told.
  std::function<void(bool)> requestHeadsWanted;
  // A host override rewrites heads: they are wanted exactly while one is set. Called
  // whenever the overrides change.
  void HostOverridesChanged();
  // Found again by the sampler's thread while the X event thread checks paints against them.
  std::atomic<browser::WindowHandle> topWindow{0};
  std::atomic<browser::WindowHandle> browserWindow{0};
  std::vector<uint32_t> dnsServers;
  std::vector<CustomRule> customRules;
  int32_t runNumber = 0;
  std::unordered_map<int32_t, int32_t> clientPortBySocketId{257};
  int64_t tickFrequency = 0;
  int64_t ticksPerMs = 0;

  // Timing points: raw tick values, 0 = not yet.
  int64_t startTime = 0;
  // When the current measurement started (DoStartup): its start until a request fixes
  // `startTime`, so that a page without requests still times out and reports its times.
  int64_t measurementStartTime = 0;
  int64_t endTime = 0;
  int64_t documentCompleteTime = 0;
  int64_t lastDocumentCompleteTime = 0;
  int64_t firstByteTime = 0;
  int64_t lastActivityTime = 0;
  int64_t lastRequestTime = 0;
  int64_t domElementTime = 0;
  int64_t startRenderTime = 0;
  int64_t firstScreenTime = 0;
  int64_t basePageEndTime = 0;
  int64_t titleTime = 0;

  int64_t wallClockStart = 0;
  int32_t ieVersion = 0;
  // Product and version of the hosted browser, as it names itself.
  std::string browserName;
  std::string browserVersion;
  std::string pageTitle;
  std::recursive_mutex timedEventsLock;
  // Timeline records for a developer-tools viewer, each one JSON text.
  std::vector<std::string> timedEvents;
  // The clock when the engine was made, and its ticks per millisecond unrounded: the
  // timeline counts from there.
  int64_t engineCreatedTime = 0;
  double ticksPerMsExact = 0.0;
  int64_t cpuBusyStart = 0, cpuTotalStart = 0;
  int64_t cpuBusyDoc = 0, cpuTotalDoc = 0;
  int64_t cpuBusyEnd = 0, cpuTotalEnd = 0;
  std::string baseUrl;
  std::string urlOptions;
  int32_t fileDownload = 0;
  std::atomic<uint8_t> exitWhenDone{0};
  int32_t testTimeout = 240;
  // A scripted test's whole run, in seconds ("Script Timeout"); 0: no bound.
  int32_t scriptTimeLimit = 600;
  // When the whole scripted test is over (counter value); 0 while unbounded.
  int64_t testDeadline = 0;
  int32_t activityTimeout = 2000;
  int32_t clearShortTermCacheSecs = 0;
  std::atomic<uint8_t> scripted{0};
  int32_t abmOverride = -1;

  // 1 when the base page declares itself an adult site.
  int32_t adultSiteScore = 0;

  std::recursive_mutex capturesLock;
  std::vector<CapturedImage> capturedImages;
  // Moved on by ClearCaptures; a queued capture of an older generation is dropped.
  uint64_t captureGeneration = 0;
  std::vector<ProgressSample> progressSamples;
  std::vector<CBrowserTracker> browsers;
  browser::WindowHandle paintNotifyWindow = 0;
  std::atomic<bool> windowUpdated{false};
  // Bound at construction; empty without the library.
  PaintHookLibrary paintHook;

  // Flags of other layers that the base reset clears.
  bool firstRequestSeen = false;
  int32_t basePageRedirects = 0;
  bool resultsProcessed = false;
  // The handed-over test has written its "Result" (every test must, however it ends).
  bool resultWritten = false;

 protected:
  EngineServices services;
  int64_t lastThreadWindowPing = 0;

 private:
  std::function<void()> CaptureTask(int32_t kind);
  // Last, so that it stops (finishing the capture in hand) before anything it uses goes.
  platform::WorkQueue captureQueue;
};
