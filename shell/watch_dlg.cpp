/*
 * Serves as the engine's dialog side and copies what the watch page shows from the engine's
 * records into a shared WatchState snapshot. While a measurement is active, Refresh takes rows and
 * marks from the live records. It is reached through coalesced posts when records arrive, and at
 * most every kLiveRefreshMs from the page-check timer. When a saved page is reset, Reset first
 * calls KeepResults, so the rows, reports and per-request texts outlive the records. Commands from
 * the page server's threads are carried onto the message loop through OnLoopThread, and engine
 * data is read under engineLock. Rows reach the snapshot only once interactive is set, which Show
 * does.
 */
#include "shell/watch_dlg.h"

#include <algorithm>
#include <cctype>

#include "base/store_names.h"
#include "base/ticks.h"
#include "engine/waterfall_views.h"
#include "net/url.h"
#include "platform/clock.h"
#include "platform/imaging.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "report/result_files.h"
#include "shell/waterfall_drawing.h"

namespace {
// This is the least gap between pings in PingThreadWindows; a call that comes sooner than this
// after the last ping sends nothing.
constexpr int64_t kThreadWindowPingMs = 51;
// How often the rows of a page that is loading are taken again.
constexpr int64_t kLiveRefreshMs = 250;
constexpr char kErrorLoadingScript[] = "Error loading script!";

// Content types whose kept body the details view shows as text.
bool IsTextContent(std::string type) {
  // The type is lowercased first, so the check ignores case. A substring is enough, so
  // "Application/JSON; charset=utf-8" counts as text.
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* kind : {"text", "javascript", "json", "x-amf"}) {
    if (type.find(kind) != std::string::npos) return true;
  }
  return false;
}

// The key is created rather than opened, so settings can be stored on first use. Callers skip the
// store when the optional is empty.
std::optional<platform::RegistryKey> DialogKey() {
  return platform::RegistryKey::Create(platform::RegRoot::CurrentUser, store::kWatchDialogKey);
}
}  // namespace

CWatchDlg::CWatchDlg(const EngineServices& services, platform::IMessageLoop& loop) : CTestState(services), loop_(loop) {
  Reset();
}

CWatchDlg::~CWatchDlg() {
  // The sampler's thread calls this object's virtual functions: it ends before any of its
  // layers goes. The runner posts to this dialog: it ends first too.
  StopProgressCapture();
  StopXmlRunner();
  StopTimers();
}

// The snapshot is kept or cleared under the lock before the base reset deletes the records.
// Swapping the order would leave KeepResults with no events to copy. The timers stop after the
// base reset.
void CWatchDlg::Reset() {
  if (interactive) {
    EngineGuard lock(engineLock);
    // A saved page stays on show until the next measurement starts; anything else clears.
    if (pageStatus == PageStatus::kSaved) {
      KeepResults();
    } else {
      ClearDisplay();
    }
  }
  CTestState::Reset();
  StopTimers();
}

void CWatchDlg::AddEvent(std::unique_ptr<CTrackedEvent> event) {
  CTestState::AddEvent(std::move(event));
  // Every new record asks for a refresh without waiting. When the dialog is not interactive, this
  // does nothing.
  RefreshDisplay(false);
}

void CWatchDlg::PositionBrowserWindow(int width, int height) {
  int32_t left = 0, top = 0;
  // A zero width or height means the placement is taken from the hand-off key. Its values are read
  // once and then deleted, so a later call cannot reuse them. For example, stored values of 100,
  // 50, 1024 and 768 place the window at (100,50) with size 1024x768. A size passed in directly is
  // placed at (0,0).
  if (width == 0 || height == 0) {
    auto key = platform::RegistryKey::Open(platform::RegRoot::CurrentUser, store::kHandOffKey);
    if (key) {
      uint32_t value = 0;
      if (key->ReadDword("Window Left", value)) left = static_cast<int32_t>(value);
      if (key->ReadDword("Window Top", value)) top = static_cast<int32_t>(value);
      if (key->ReadDword("Window Width", value)) width = static_cast<int32_t>(value);
      if (key->ReadDword("Window Height", value)) height = static_cast<int32_t>(value);
      for (const char* name : {"Window Left", "Window Top", "Window Width", "Window Height"}) {
        key->DeleteValue(name);
      }
    }
    if (width == 0 || height == 0) return;
  }
  // Placement needs the window service and a live top window; without either, nothing moves.
  if (services.windows == nullptr || !services.windows->IsLiveWindow(topWindow)) return;
  services.windows->PlaceWindow(topWindow, left, top, width, height);
}

void CWatchDlg::StopTimers() {
  EngineGuard lock(engineLock);
  // Only these two timers are stopped here.
  loop_.StopTimer(kPageCheckTimer);
  loop_.StopTimer(kHandOffTimer);
}

void CWatchDlg::StartTimer(uint32_t id, uint32_t intervalMs) {
  // The loop calls OnTimer with this id each time the interval passes, and the callback holds this
  // object.
  loop_.StartTimer(id, intervalMs, [this, id] { OnTimer(id); });
}

void CWatchDlg::OnTimer(uint32_t id) {
  switch (id) {
    // Each tick checks the page's ready state and whether it is done. It then refreshes an active
    // page once at least kLiveRefreshMs have passed since the last Refresh, whether that Refresh
    // came from a record or from this timer.
    case kPageCheckTimer:
      CheckReadyState();
      CheckPageDone();
      // The rows of a loading page change without new records: their phases go on.
      if (interactive && active && platform::NowTicks() - lastRefresh_ >= kLiveRefreshMs * ticksPerMs) Refresh();
      break;
    case kHandOffTimer:
      // These three are one-shot: each timer is stopped before its handler runs, so a handler that
      // starts it again gets a fresh interval.
      loop_.StopTimer(kHandOffTimer);
      OnHandOffTimer();
      break;
    case kTestWatchdogTimer:
      loop_.StopTimer(kTestWatchdogTimer);
      OnTestWatchdog();
      break;
    case kScriptSleepTimer:
      loop_.StopTimer(kScriptSleepTimer);
      ExecuteScript(false);
      break;
    default: break;
  }
}

void CWatchDlg::OpenWatchDialog() {
  EngineGuard lock(engineLock);
  dialogOpen_ = true;
}

void CWatchDlg::Show() {
  if (!firstStartDone) {
    Reset();
    available = true;
    firstStartDone = true;
  }
  interactive = true;
  watch::Settings settings;
  // Stored values override the defaults of watch::Settings, and any nonzero DWORD means on.
  if (auto key = DialogKey()) {
    uint32_t value = 0;
    if (key->ReadDword(store::kFontSizeValue, value)) settings.smallFont = value != 0;
    if (key->ReadDword(store::kViewWarningsValue, value)) settings.viewWarnings = value != 0;
  }
  // Only the settings are replaced; the rest of the snapshot stays as it is.
  view_.Update([&](watch::Snapshot& snapshot) { snapshot.settings = settings; });
}

void CWatchDlg::UpdateStatus(uint32_t minIntervalMs) {
  if (!interactive) return;
  EngineGuard lock(engineLock);
  int64_t now = platform::NowTicks();
  // The first update always passes, since lastStatusUpdate_ starts at 0. After that, calls sooner
  // than minIntervalMs are dropped. For example, 500 ms with ticksPerMs 10 needs 5000 ticks
  // between updates.
  if (lastStatusUpdate_ != 0 && now - lastStatusUpdate_ < static_cast<int64_t>(minIntervalMs) * ticksPerMs) return;
  lastStatusUpdate_ = now;
  RefreshDisplay(false);
}

void CWatchDlg::RefreshDisplay(bool synchronous) {
  if (!interactive) return;  // a controller's result set draws its rows when it saves them
  if (synchronous) {
    // The synchronous path goes through Send and does not touch the coalescing flag.
    loop_.Send([this] { Refresh(); });
    return;
  }
  // Many records arrive at once: one refresh takes them all.
  if (refreshPosted_.exchange(true)) return;
  loop_.Post([this] {
    refreshPosted_ = false;
    Refresh();
  });
}

void CWatchDlg::Refresh() {
  if (!interactive) return;
  EngineGuard lock(engineLock);
  if (!active) return;  // the rows of a saved page are kept by KeepResults
  lastRefresh_ = platform::NowTicks();
  // Rows and marks are taken while locked and then moved into the snapshot. The result commands
  // turn on with the first row and are never turned off here.
  std::vector<watch::WaterfallRow> rows = TakeRows();
  const watch::PageMarks marks = TakeMarks();
  // The URL is copied under the lock so that the update needs no engine data.
  const std::string shownUrl = url;
  view_.Update([&](watch::Snapshot& snapshot) {
    snapshot.measuring = true;
    snapshot.url = shownUrl;
    if (!rows.empty()) snapshot.resultCommands = true;
    snapshot.rows = std::move(rows);
    snapshot.marks = marks;
  });
}

std::vector<watch::WaterfallRow> CWatchDlg::TakeRows() {
  std::vector<watch::WaterfallRow> rows;
  int32_t number = 0;
  // Only rows that are kept are counted, so numbering has no gaps. Each numbered event stores its
  // number, which KeepResults and RequestDetails later match against.
  for (const auto& event : events) {
    watch::WaterfallRow row;
    if (event->type == kPageEventType) {
      row.kind = watch::RowKind::kPage;
      row.documentId = event->docId;
    } else if (event->type == kWinInetRequestType) {
      const auto& request = static_cast<const CWinInetRequest&>(*event);
      // A request with no activity yet, or one marked ignored, gets no row and no new number.
      if (!request.activitySeen || request.ignored) continue;
      row.documentId = request.docId;
      row.verb = request.verb;
      row.scheme = request.scheme;
      row.host = request.host;
      row.object = request.object;
      row.status = request.status;
      row.socketId = request.socketId;
      row.bytesIn = request.bytesIn;
      row.contentType = request.contentType;
      row.startMs = base::ClampedMs(startTime, request.start, ticksPerMs);
      // A phase counts only when both of its ends were seen. Otherwise it keeps the row's default,
      // which the max(...,0) terms below treat as nothing.
      if (request.dnsStart != 0 && request.dnsEnd != 0)
        row.dnsMs = base::ClampedMs(request.dnsStart, request.dnsEnd, ticksPerMs);
      if (request.connectStart != 0 && request.connectEnd != 0) {
        row.connectMs = base::ClampedMs(request.connectStart, request.connectEnd, ticksPerMs);
      }
      // SSL time is the gap from the end of the connect to the start of sending, and only secure
      // requests have it.
      if (request.secure && request.connectEnd != 0 && request.sendStart != 0) {
        row.sslMs = base::ClampedMs(request.connectEnd, request.sendStart, ticksPerMs);
      }
      // The request phase runs from the end of the phases before it to the first byte
      // (or to now, while none came); the download from there to the end.
      const int32_t sentMs = row.startMs + std::max(row.dnsMs, 0) + std::max(row.connectMs, 0) + std::max(row.sslMs, 0);
      const int64_t now = platform::NowTicks();
      const int64_t firstByte = request.firstByte != 0 ? request.firstByte : (request.end != 0 ? request.end : now);
      // Take start 100, dns 20, connect 30 and ssl 40, which gives sentMs 190. A first byte at 400
      // ms then gives ttfb 210. An end at 650 gives download 250 and a total of 550. The result is
      // clamped at 0 when the first byte falls before sentMs.
      row.ttfbMs = std::max(base::ClampedMs(startTime, firstByte, ticksPerMs) - sentMs, 0);
      // The download phase exists only after a first byte. While the request has no end, it grows
      // up to now.
      if (request.firstByte != 0) {
        row.downloadMs = base::ClampedMs(request.firstByte, request.end != 0 ? request.end : now, ticksPerMs);
      }
      row.totalMs =
          row.ttfbMs + row.downloadMs + std::max(row.dnsMs, 0) + std::max(row.connectMs, 0) + std::max(row.sslMs, 0);
      // The scores are in the same order as TakePageScores, one per checklist column.
      row.scores = {request.cacheScore,  request.staticCdnScore,   request.combineScore,
                    request.gzipScore,   request.compressionScore, request.keepAliveScore,
                    request.cookieScore, request.minifyScore,      request.etagScore};
      // A row is a warning on a check warning, on a flag, or on an HTTP status of 400 or above.
      row.warning = request.checkWarning || request.flagged || request.status >= 400;
    } else {
      continue;
    }
    row.number = ++number;
    event->rowNumber = row.number;
    rows.push_back(std::move(row));
  }
  return rows;
}

watch::PageMarks CWatchDlg::TakeMarks() const {
  return {MsFromStart(documentCompleteTime), MsFromStart(startRenderTime), MsFromStart(domElementTime)};
}

std::array<int32_t, watch::kCheckCount> CWatchDlg::TakePageScores() const {
  return {optimization.cacheScore,  optimization.staticCdnScore,        optimization.combineScore,
          optimization.gzipScore,   optimization.imageCompressionScore, optimization.keepAliveScore,
          optimization.cookieScore, optimization.minifyScore,           optimization.etagScore};
}

watch::RequestTexts CWatchDlg::TakeRequestTexts(CWinInetRequest& request) {
  watch::RequestTexts texts;
  texts.title = request.host + " - " + request.object;
  texts.responseHeaders = request.responseHeaders;
  texts.requestHeaders = request.requestHeaders;
  // Only the part of the body actually held is shown, which is the lesser of the two lengths. For
  // example, bodyLength 5000 with 3000 bytes stored gives 3000. A body that is not text gets no
  // content, so the page shows no Content tab for it.
  const size_t kept = std::min<size_t>(request.bodyLength, request.body.size());
  if (kept != 0 && IsTextContent(request.contentType)) texts.content = request.body.substr(0, kept);
  return texts;
}

void CWatchDlg::KeepResults() {
  // Rows are taken first, so each event's rowNumber is current before the texts are keyed by it.
  std::vector<watch::WaterfallRow> rows = TakeRows();
  std::map<int32_t, watch::RequestTexts> texts;
  for (const auto& event : events) {
    // Only requests with a row number of zero or more get texts, keyed by that number for
    // RequestDetails.
    if (event->type != kWinInetRequestType || event->rowNumber < 0) continue;
    auto& request = static_cast<CWinInetRequest&>(*event);
    watch::RequestTexts requestTexts = TakeRequestTexts(request);
    requestTexts.details = FormatRequestDetails(&request);
    texts.emplace(event->rowNumber, std::move(requestTexts));
  }
  std::string report;
  GenerateReport(report);
  const auto scores = TakePageScores();
  std::string optimizationReport = watch::FormatOptimizationReport(rows, scores);
  const watch::PageMarks marks = TakeMarks();
  const std::string shownUrl = url;
  // The result code and URL are copied before the update, like the other values, so the lambda
  // reads no engine fields.
  const int32_t code = resultCode;
  view_.Update([&](watch::Snapshot& snapshot) {
    snapshot.measuring = false;
    snapshot.url = shownUrl;
    snapshot.resultCode = code;
    // The result commands stay off when the saved page had no rows.
    snapshot.resultCommands = !rows.empty();
    snapshot.rows = std::move(rows);
    snapshot.marks = marks;
    snapshot.pageScores = scores;
    snapshot.loadDetails = std::move(report);
    snapshot.optimizationReport = std::move(optimizationReport);
    snapshot.requestTexts = std::move(texts);
  });
}

void CWatchDlg::ClearDisplay() {
  view_.Update([](watch::Snapshot& snapshot) {
    // Only the settings, the message, its number and the version carry over. Keeping messageNumber
    // matters because the page shows a message only when that number changes, so an old message is
    // not shown again.
    watch::Snapshot cleared;
    cleared.settings = snapshot.settings;
    cleared.message = snapshot.message;
    cleared.messageNumber = snapshot.messageNumber;
    cleared.version = snapshot.version;
    snapshot = std::move(cleared);
  });
}

void CWatchDlg::ShowResultTabs() {
  if (!interactive) return;
  view_.Update([](watch::Snapshot& snapshot) { snapshot.resultTabs = true; });
  // The person's next test may start: a typed URL, a script.
  available = true;
}

void CWatchDlg::ShowMessage(const std::string& text) {
  view_.Update([&](watch::Snapshot& snapshot) {
    snapshot.message = text;
    // The number rises even for a repeated text, so the page shows the same message again.
    ++snapshot.messageNumber;
  });
}

void CWatchDlg::PingThreadWindows() {
  EngineGuard lock(engineLock);
  int64_t now = platform::NowTicks();
  // As in UpdateStatus, the first call always pings, and any call sooner than kThreadWindowPingMs
  // after the last one does nothing.
  if (lastThreadWindowPing != 0 && now - lastThreadWindowPing < kThreadWindowPingMs * ticksPerMs) return;
  for (auto& [threadId, window] : threadWindows) window->Post(kThreadWindowCheck);
  lastThreadWindowPing = now;
}

bool CWatchDlg::SaveWaterfall(uint32_t flags, const std::string& path) {
  if (path.empty()) return false;  // the page always names the file
  std::vector<watch::WaterfallRow> rows;
  watch::RowsPicture picture;
  // The snapshot is read before taking the engine lock; it supplies the settings and the fallback
  // rows.
  const watch::Snapshot shown = view_.Get();
  {
    EngineGuard lock(engineLock);
    if (!events.empty()) {
      // A page in hand (a controller's result set, or a page still loading).
      rows = TakeRows();
      picture.marks = TakeMarks();
      picture.pageScores = TakePageScores();
    } else {
      rows = shown.rows;
      picture.marks = shown.marks;
      picture.pageScores = shown.pageScores;
    }
  }
  // picture points at the local rows, which must outlive the DrawRowsPng call below.
  picture.rows = &rows;
  picture.smallFont = shown.settings.smallFont;
  picture.showWarnings = shown.settings.viewWarnings;
  const std::vector<uint8_t> png = watch::DrawRowsPng(
      picture, (flags & kSaveChecklistView) != 0 ? watch::View::kChecklist : watch::View::kWaterfall);
  if (png.empty()) return false;
  return report::WriteNewFile(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

// --- The watch page's commands ---

watch::CommandResult CWatchDlg::OnLoopThread(std::function<watch::CommandResult()> command) {
  // If the loop does not run the command, this default answer is returned.
  watch::CommandResult result{false, "The program is ending"};
  loop_.Send([&] { result = command(); });
  return result;
}

watch::CommandResult CWatchDlg::Navigate(const std::string& target) {
  std::string address = target;
  if (address.find("://") == std::string::npos) address = "http://" + address;
  if (net::MeasurableUrlProblem(address) != net::UrlProblem::kNone) {
    return {false, "Only http and https addresses can be measured"};
  }
  return OnLoopThread([this, address]() -> watch::CommandResult {
    std::shared_ptr<browser::IBrowser> hosted;
    {
      EngineGuard lock(engineLock);
      // Navigation needs an idle, available engine. The first hosted browser is taken under the
      // lock and navigated outside it.
      if (active || !available) return {false, "A measurement is running"};
      if (!browsers.empty()) hosted = browsers.front().browser;
    }
    if (!hosted) return {false, "No browser"};
    hosted->Navigate(address);
    return {};
  });
}

watch::CommandResult CWatchDlg::RunScriptFile(const std::string& path) {
  return OnLoopThread([this, path]() -> watch::CommandResult {
    if (active || !available || scriptRunning) return {false, "A measurement is running"};
    // A failed load shows its message through the snapshot and returns an empty text. The page's
    // post() shows only non-empty texts, so the message appears once.
    if (path.empty() || !RunScript(path)) {
      ShowMessage(kErrorLoadingScript);
      return {false, ""};
    }
    return {};
  });
}

watch::CommandResult CWatchDlg::StopMeasurement() {
  return OnLoopThread([this]() -> watch::CommandResult {
    if (!active) return {false, "No measurement is running"};
    {
      EngineGuard lock(engineLock);
      // An unfinished page is given its last request's time as its end before its results are
      // saved.
      if (endTime == 0) endTime = lastRequestTime;
    }
    SaveResults();
    return {};
  });
}

watch::CommandResult CWatchDlg::ResetMeasurement() {
  return OnLoopThread([this]() -> watch::CommandResult {
    if (active) return {false, "Stop the measurement first"};
    {
      EngineGuard lock(engineLock);
      pageStatus = PageStatus::kMeasuring;  // a reset by hand clears the saved page too
    }
    // The status is no longer kSaved, so this Reset calls ClearDisplay instead of KeepResults.
    Reset();
    available = true;
    return {};
  });
}

watch::CommandResult CWatchDlg::SetSmallFont(bool small) {
  auto key = DialogKey();
  // The value is stored first, then shown. If the key cannot be made, the setting still changes
  // for this run.
  if (key) key->WriteDword(store::kFontSizeValue, small ? 1 : 0);
  view_.Update([&](watch::Snapshot& snapshot) { snapshot.settings.smallFont = small; });
  return {};
}

watch::CommandResult CWatchDlg::SetViewWarnings(bool on) {
  auto key = DialogKey();
  // This follows the same store-then-show order as SetSmallFont.
  if (key) key->WriteDword(store::kViewWarningsValue, on ? 1 : 0);
  view_.Update([&](watch::Snapshot& snapshot) { snapshot.settings.viewWarnings = on; });
  return {};
}

watch::CommandResult CWatchDlg::ExportPicture(watch::View view, const std::string& path) {
  if (path.empty()) return {false, "No file name"};
  const bool saved = SaveWaterfall(view == watch::View::kChecklist ? kSaveChecklistView : 0, path);
  if (!saved) return {false, "Cannot write " + path};
  return {true, "Saved " + path};
}

watch::CommandResult CWatchDlg::SaveLoadDetails(const std::string& path) {
  if (path.empty()) return {false, "No file name"};
  // In this file only KeepResults fills loadDetails, so only a saved page has a report to write.
  const std::string report = view_.Get().loadDetails;
  if (report.empty()) return {false, "No load details to save"};
  if (!report::WriteNewFile(path, report)) return {false, "Cannot write " + path};
  return {true, "Saved " + path};
}

std::optional<watch::RequestTexts> CWatchDlg::RequestDetails(int32_t rowNumber) {
  const watch::Snapshot shown = view_.Get();
  // A saved page's texts are answered from the snapshot, without the engine lock.
  if (auto kept = shown.requestTexts.find(rowNumber); kept != shown.requestTexts.end()) return kept->second;
  // A page still loading: the texts are copied from its record now, under the lock.
  EngineGuard lock(engineLock);
  // A page that is still loading has no kept texts, so the current event with this row number is
  // looked up.
  for (const auto& event : events) {
    if (event->type != kWinInetRequestType || event->rowNumber != rowNumber) continue;
    auto& request = static_cast<CWinInetRequest&>(*event);
    watch::RequestTexts texts = TakeRequestTexts(request);
    texts.details = FormatRequestDetails(&request);
    return texts;
  }
  return std::nullopt;
}

std::vector<uint8_t> CWatchDlg::LatestScreen() {
  platform::Image image;
  // The capture runs through Send on the loop thread, and the image is encoded after Send returns.
  // The browser's own window is preferred, and the top window is used when there is none.
  loop_.Send([&] {
    if (services.windows == nullptr) return;
    browser::WindowHandle window = browserWindow;
    if (window == 0) window = topWindow;
    if (window != 0) services.windows->Capture(window, image);
  });
  if (image.empty()) return {};
  return platform::EncodePng(image);
}

void CWatchDlg::PostToDialog(uint32_t message) {
  loop_.Post([this, message] {
    // Only kXmlStepMessage is acted on; the task for any other message does nothing.
    if (message == kXmlStepMessage) OnXmlStepMessage();
  });
}
