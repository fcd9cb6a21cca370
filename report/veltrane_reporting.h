#pragma once
// The reporting layer: the output configuration of a test, the page statistics and the
// routine that writes the result files when a page is done.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pagespeed/pagespeed.h"
#include "platform/system_figures.h"
#include "report/cdn_providers.h"
#include "report/page_content.h"
#include "report/page_optimization.h"
#include "report/page_statistics.h"
#include "report/progress_frames.h"
#include "report/result_files.h"
#include "report/visual_metrics.h"
#include "script/script_engine.h"

// Whole milliseconds of a time in seconds, truncated toward zero.
int32_t SecondsToMs(double seconds);
struct CpuUse {
  double busyMs = 0.0;
  int32_t percent = 0;
};
// Between two readings of the system's busy and total processor times (100 ns units).
CpuUse CpuBetween(int64_t busyStart, int64_t totalStart, int64_t busyLater, int64_t totalLater);
// Dotted decimal text of an IPv4 address held in network byte order.
std::string Ipv4Text(uint32_t networkOrderAddress);
// The distribution's own name for itself (PRETTY_NAME of os-release).
std::string OperatingSystemText(const std::string& osReleasePath = "/etc/os-release");

// How the page's end was decided, as the records number it: at document complete (Web 1.0)
// or when the network went quiet after it (Web 2.0).
enum class MeasurementType : int32_t { kDocumentComplete = 1, kNetworkQuiet = 2 };

// The numbers are the original engine's.
enum class PageStatus : int32_t { kMeasuring = 0, kTimedOut = 2, kEnded = 4, kSaved = 5 };

class CVeltraneReporting : public CScriptEngine {
 public:
  explicit CVeltraneReporting(const EngineServices& services);

  void Reset() override;
  void SaveResults() override;

  virtual void ProcessResults();
  // False when a record that was due could not be written.
  virtual bool SaveData(bool headerWanted, const std::string& baseName);
  virtual std::string FormatRequestDetails(CWinInetRequest* request);
  virtual void GenerateReport(std::string& report);
  virtual std::string FormatPageRecord(bool headerWanted);
  virtual std::string FormatRequestRecords(bool headerWanted);
  virtual void NewEventGuid();

  // Where the page stands (user-interface thread only). Set by the page-done rule and the
  // test watchdog (engine/test_state.cpp) and by the shell's teardown when the page
  // ends, by SaveResults once its results are saved; back to kMeasuring with this
  // layer's Reset, and with the watch page's reset by hand (before the reset, which
  // looks at it).
  PageStatus pageStatus = PageStatus::kMeasuring;

  // Output configuration read at the start of a measurement.
  // The path every result file name begins with ("OrbiskLog"); empty: no result set.
  std::string resultBase;
  std::string linksFile;
  std::string notFoundFile;
  std::string htmlFile;
  std::string cookiesFile;
  // The page as an HTTP archive, beside the result set's own (with "Save Everything").
  std::string harFile;
  bool saveEverything = false;
  bool captureVideo = false;
  bool checkOptimizations = true;
  bool noHeaders = false;
  bool noImages = false;
  bool includeObjectData = true;
  bool includeHeader = false;
  std::string descriptor;
  std::string eventUrl;

  std::string eventName;
  // The event name of the last measurement started in this process.
  std::string currentEventName;
  std::string eventGuid;
  std::string pageUrl;
  int32_t buildNumber = 0;
  std::string versionText;
  bool writeRequests = false;
  // TCP segment counters of the system at the start and the end of the measurement.
  platform::TcpSegments tcpAtStart;
  platform::TcpSegments tcpAtEnd;

  // --- Page statistics ---
  using ResponseCounts = report::ResponseCounts;
  ResponseCounts counts;
  // The same, for requests that started before document complete.
  ResponseCounts countsDoc;
  std::vector<int32_t> otherResponseCodes;
  int32_t flaggedRequests = 0;
  // The server address block of the first request that had one.
  std::array<uint8_t, 16> pageAddress{};
  int32_t basePageResult = -1;
  std::string basePageRtt;
  int32_t basePageServerCount = 0;
  // The base page's body, kept for the adult-site test.
  std::string basePageBody;
  int32_t segmentsSent = -1;
  int32_t segmentsRetransmitted = -1;
  double packetLoss = -1.0;
  MeasurementType measurementType = MeasurementType::kDocumentComplete;
  // Seconds from the start.
  double firstByteSeconds = 0.0;
  double startRenderSeconds = 0.0;
  double firstScreenSeconds = 0.0;
  double domElementSeconds = 0.0;
  double basePageCompleteSeconds = 0.0;
  double documentCompleteSeconds = 0.0;
  double fullyLoadedSeconds = 0.0;
  int32_t visuallyCompleteMs = 0;
  // Set when the final screenshot is saved; kept from page to page.
  int32_t bodyHeight = 0;
  int32_t viewportHeight = 0;

  // --- Pictures of the load (report/pictures.cpp) ---
  // The saved progress frames and what they show; emptied at the start of each page.
  report::ProgressFrames progressFrames;
  std::vector<report::VisualProgress> visualProgress;
  std::optional<report::SpeedFigures> speedFigures;
  // The browser's own paint figures, in ms from the start; read once the page is done.
  std::optional<report::BrowserPaintFigures> browserPaintFigures;

  // How long the record files are waited for while another process holds them.
  report::RecordWait recordFileWait;

  // --- Optimisation checks, text report, Page Speed and custom rules ---
  // (report/optimization_checks, report/text_report, report/custom_rules)
  // Hosts that name lookups found to be served by a CDN; kept for the whole run.
  report::CdnHostList cdnHosts;
  // URLs the request tracker refused to open; emptied at the start of each measurement.
  std::vector<std::string> blockedRequests;
  std::vector<std::string> blockedAdRequests;
  // The page's scores, savings and Page Speed analysis; emptied at the start of each
  // measurement.
  report::PageOptimization optimization;
  // The summary block of the text report (LF line ends).
  void FormatSummary(std::string& summary);
  // The browser requests of the event list, in its order.
  std::vector<CWinInetRequest*> WinInetRequests() const;
  // --- end of the checks block ---

 protected:
  // Milliseconds and seconds of a timing point from `startTime`; 0 when not later.
  int32_t MsFromStart(int64_t point) const REQUIRES(engineLock);
  double SecondsFromStart(int64_t point) const REQUIRES(engineLock);
  // The test's local start date ("%m/%d/%Y") and time ("%H:%M:%S").
  std::pair<std::string, std::string> StartDateAndTime() const REQUIRES(engineLock);

  // The parts of the result set, each built in its own file of report/ (screenshots and
  // progress frames, page content artefacts, optimisation checks, Page Speed and custom
  // rules).
  void RunOptimizationChecks();
  void SaveScreenshots(const std::string& prefix);
  void SavePageSpeedFile(const std::string& path);
  void SaveBodies(const std::string& path);
  void SaveCustomRules(const std::string& path);
  void SaveProgressImages(const std::string& prefix);
  // "_visual.json" and, with progress frames, "_filmstrip.png", after the base and suffix.
  void SaveVisualFiles(const std::string& prefix);
  void SaveTimeline(const std::string& path);
  void SaveTimedEvents(const std::string& path);
  // The HAR, links, HTML, cookies and not-found files, each when its own name is
  // configured (report/page_content_files.cpp).
  void SavePageContentFiles();
  // Elements of the page's document and of every frame in it; 0 without a document.
  int32_t CountDomElements();
  report::NavigationTimings ReadNavigationTimings();
  std::string PageSpeedVersion();
  // Signals an XML script that waits for this page; false when none waits.
  bool ReleaseWaitingXmlStep();

 private:
  bool LogDataOn() const { return !scripted || logData; }
  // False when the records could not be written.
  bool WriteResultFileSet();
  bool RecordsSkippedForMissingResource() const;
  // "cpu" for the controller: processor use up to document complete, in percent.
  void WriteDocumentCpuValue();
  void SaveStatusFile(const std::string& path);
  void SaveProgressFile(const std::string& path);
  // The page's paint entries from the browser, once per page (the body height needs them
  // before the visual figures do).
  const std::optional<browser::PagePaintEntries>& ReadPagePaintEntriesOnce();
  std::optional<browser::PagePaintEntries> pagePaintEntries;
  bool pagePaintEntriesRead = false;
  void FinishMeasurement();
  // The first browser and its document; null without one. Call them without the engine
  // lock, and ask the browser nothing while holding it.
  std::shared_ptr<browser::IBrowser> FirstBrowser();
  std::shared_ptr<browser::IDomDocument> PageDocument();
  void SaveHar(const std::string& path);
  void SaveLinksFile();
  void SaveHtmlFiles();
  void SaveCookiesFile();
  void SaveNotFoundFile();
  // The steps of ProcessResults that need the engine (caller holds the engine lock).
  void NamePage() REQUIRES(engineLock);
  // Drops the events that never started and orders the rest by start.
  void OrderEventsByStart() REQUIRES(engineLock);
  struct RequestSpan {
    int64_t earliestStart = 0;
    int64_t lastActivity = 0;
  };
  // Times and tallies every event; requests that never saw activity go.
  RequestSpan TallyEvents() REQUIRES(engineLock);
  void TakeDomRequestTime(const CWinInetRequest& request) REQUIRES(engineLock);
  // A challenge the browser answered by signing in fails nothing.
  void CountRequest(const CWinInetRequest& request, bool answeredChallenge, report::RequestTallies& tallies)
      REQUIRES(engineLock);
  void RecordBasePage(const CWinInetRequest& request) REQUIRES(engineLock);
  // The page kept a read of it waiting: it is read no more until the next measurement.
  // User-interface thread only.
  bool pageUnresponsive = false;
  // Drops every pointer the trackers and other records hold to an event being deleted.
  void ForgetEvent(const CTrackedEvent* gone) REQUIRES(engineLock);
};
