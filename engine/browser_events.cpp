#include "engine/browser_events.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "base/header_text.h"
#include "base/result_codes.h"
#include "base/store_names.h"
#include "base/ticks.h"
#include "browser/error_codes.h"
#include "net/url.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "platform/system_figures.h"

namespace {

constexpr size_t kUrlValueChars = 8192;
constexpr char kOptionsMarker[] = "??vt";

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  size_t length = strlen(prefix);
  return text.size() >= length && strncasecmp(text.c_str(), prefix, length) == 0;
}

// Percent escapes decoded; false when an escape is malformed.
bool DecodePercentEscapes(const std::string& text, std::string& decoded) {
  decoded.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return false;
    }
    decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return true;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find(separator, begin);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts;
}

}  // namespace

CBrowserEvents::CBrowserEvents(const EngineServices& services) : CWinInetEvents(services) {}

void CBrowserEvents::Reset() {
  CWinInetEvents::Reset();
  EngineGuard lock(engineLock);
  lastStatusText.clear();
  visitedUrls.clear();
  pageCrashed = false;
}

void CBrowserEvents::BeforeNavigate(const std::string& navigationUrl) {
  CheckReadyState();
  if (!StartsWithNoCase(navigationUrl, "http")) return;

  base::RecursiveUniqueGuard lock(engineLock);
  if (!active) {
    if (!available) return;
    lock.Unlock();
    DoStartup(navigationUrl, true);
    lock.Lock();
    visitedUrls.push_back(navigationUrl);
    platform::Log("[Veltrane] * Before Navigate - %s\n", navigationUrl.c_str());
    const int32_t document = currentDocument;
    lock.Unlock();
    PingThreadWindows();
    Track(std::make_unique<CPageEvent>(document));
    return;
  }
  platform::Log("[Veltrane] * Before Navigate - %s\n", navigationUrl.c_str());
  visitedUrls.push_back(navigationUrl);
  lock.Unlock();
  PingThreadWindows();
  lock.Lock();
  currentDocument = nextDocument++;
  lastRequestTime = platform::NowTicks();
  lastActivityTime = lastRequestTime;
}

void CBrowserEvents::NavigateComplete(std::shared_ptr<browser::IBrowser>) {}

void CBrowserEvents::DocumentComplete(const std::string& documentUrl, int32_t code) {
  // Paints that follow are the browser's crash page, before the check below can run.
  const bool crashed = code == result_code::kRendererCrashed;
  if (crashed && active) pageCrashed = true;
  CheckReadyState();
  if (active) {
    PingThreadWindows();
    {
      EngineGuard lock(engineLock);
      if (code != 0) resultCode = code;
      lastActivityTime = platform::NowTicks();
      endTime = documentCompleteTime = lastDocumentCompleteTime = lastActivityTime;
      SnapshotCpu(cpuBusyDoc, cpuTotalDoc);
      currentDocument = 0;
    }
    if (saveEverything && !crashed) QueueCapture(kCaptureDocumentComplete);
    UpdateStatus(100);
    return;
  }
  // The empty page that crashed is not the one that hands a test over.
  if (documentUrl != "about:blank" || crashed) {
    platform::Log("[Veltrane] * Document Complete (not active) - %s\n", documentUrl.c_str());
    return;
  }

  // The browser's first, empty document: the controller's test is handed over now.
  FindBrowserWindow();
  PositionBrowserWindow(0, 0);
  if (interactive && !available) {
    Reset();
    available = true;
  }
  {
    EngineGuard lock(engineLock);
    baseUrl.clear();
    urlOptions.clear();
    fileDownload = false;
  }
  handOffError = 0;
  if (awaitHandOff) {
    // Its test is taken on timer 2, whenever it comes.
    platform::Log("[Veltrane] - Waiting for a test to be handed over\n");
    waitingForHandOff = true;
    StartTimer(kHandOffTimer, kHandOffPollMs);
    return;
  }
  auto key = platform::RegistryKey::Open(platform::RegRoot::CurrentUser, store::kHandOffKey);
  if (!key || !key->ReadValue(store::kUrlValue)) {
    if (platform::StoreWasSetAside(platform::RegRoot::CurrentUser)) LoseHandOff();
    return;
  }
  TakeHandOff(*key);
  StartTimer(kHandOffTimer, 100);
}

void CBrowserEvents::LoseHandOff() {
  // Whatever the controller handed over went with the broken store.
  platform::Log("[Veltrane] - The value store could not be read: the test handed over is lost\n");
  testHandedOver = true;
  handOffError = browser::kInvalidUrl;
  StartTimer(kHandOffTimer, 100);
}

void CBrowserEvents::TakeHandOff(platform::RegistryKey& key) {
  std::string handOffUrl;
  if (!key.ReadString(store::kUrlValue, kUrlValueChars, handOffUrl)) {
    platform::Log("[Veltrane] - The URL handed over is not a text of at most %zu characters\n", kUrlValueChars - 1);
    handOffError = browser::kInvalidUrl;
  }
  key.DeleteValue(store::kUrlValue);
  uint32_t download = 0;
  const bool downloadGiven = key.ReadDword(store::kFileDownloadValue, download);
  if (downloadGiven) key.DeleteValue(store::kFileDownloadValue);
  size_t marker = handOffUrl.find(kOptionsMarker);
  const std::string target = handOffUrl.substr(0, marker);
  {
    EngineGuard lock(engineLock);
    if (downloadGiven) fileDownload = static_cast<int32_t>(download);
    baseUrl = target;
    if (marker != std::string::npos) urlOptions = handOffUrl.substr(marker + 2);
  }
  // A text script is checked and prepared now; timer 2 starts it.
  if (StartsWithNoCase(target, "script://")) LoadScript(target.substr(strlen("script://")));
  testHandedOver = true;
}

void CBrowserEvents::AwaitHandOff() {
  // The browser's quiet is followed all along, so that a test that comes finds it settled.
  if (browserProcessGroup != 0) SampleBrowserCpu(platform::NowTicks());
  auto key = platform::RegistryKey::Open(platform::RegRoot::CurrentUser, store::kHandOffKey);
  if (!key || !key->ReadValue(store::kUrlValue)) {
    if (platform::StoreWasSetAside(platform::RegRoot::CurrentUser)) {
      waitingForHandOff = false;
      LoseHandOff();
      return;
    }
    StartTimer(kHandOffTimer, kHandOffPollMs);
    return;
  }
  waitingForHandOff = false;
  awaitHandOff = false;
  platform::Log("[Veltrane] - A test was handed over\n");
  if (handOffArrived) handOffArrived();
  // The test's own window placement, if it brings one.
  FindBrowserWindow();
  PositionBrowserWindow(0, 0);
  TakeHandOff(*key);
  OnHandOffTimer();
}

void CBrowserEvents::OnHandOffTimer() {
  if (waitingForHandOff) {
    AwaitHandOff();
    return;
  }
  if (!firstStartDone) {
    available = true;
    firstStartDone = true;
  }
  if (!testHandedOver) return;
  // The page's load time, not the rest of the browser's start-up.
  if (handOffError == 0 && !BrowserSettled()) {
    StartTimer(kHandOffTimer, 100);
    return;
  }
  testHandedOver = false;
  exitWhenDone = true;
  uint32_t seconds = 0;
  bool timeoutGiven = false;
  if (auto key = platform::RegistryKey::Open(platform::RegRoot::CurrentUser, store::kHandOffKey)) {
    timeoutGiven = key->ReadDword(store::kTimeoutValue, seconds);
  }
  std::string target;
  {
    EngineGuard lock(engineLock);
    resultWritten = false;
    // A DWORD past the member's range is a long bound, not a negative one (no bound at all).
    if (timeoutGiven) testTimeout = static_cast<int32_t>(std::min<uint32_t>(seconds, INT32_MAX));
    target = baseUrl;
    baseUrl.clear();
  }
  ArmTestWatchdog();
  if (StartsWithNoCase(target, "script://")) {
    RunScript(target.substr(strlen("script://")));
    return;
  }
  if (StartsWithNoCase(target, "scriptXML://")) {
    xmlActive = true;
    // A file that cannot be loaded ends the test at once, as a script that cannot run.
    if (!LoadXmlScript(target.substr(strlen("scriptXML://")))) EndTestUnmeasured(result_code::kScriptError);
    return;
  }
  if (handOffError == 0) {
    switch (net::MeasurableUrlProblem(target)) {
      case net::UrlProblem::kNone: break;
      case net::UrlProblem::kUnsupportedScheme: handOffError = browser::kUnrecognizedScheme; break;
      case net::UrlProblem::kMalformed: handOffError = browser::kInvalidUrl; break;
    }
  }
  if (handOffError != 0) {
    // The browser would refuse it, or never send a request for it: the test fails now,
    // with the navigation error, as a page of its own when the test has a configuration.
    platform::Log("[Veltrane] - The URL handed over cannot be navigated to (%d)\n", handOffError);
    const int32_t error = handOffError;
    handOffError = 0;
    DoStartup(target, true);
    if (active) {
      DocumentComplete(target, error);
    } else {
      EndTestUnmeasured(error);
    }
    return;
  }
  CBrowserTracker first;
  {
    EngineGuard lock(engineLock);
    if (browsers.empty()) return;
    first = browsers.front();
  }
  if (!first.browser || first.threadId != platform::CurrentThreadId()) return;
  platform::Log("[Veltrane] - Navigating URL\n");
  // A file to download is navigated to as well: the browser saves it silently, the page
  // waits for it, and it is measured like any page. A fetch by the empty start page would
  // be refused by the browser for addresses of the local network.
  first.browser->Navigate(target);
}

bool CBrowserEvents::BrowserSettled() {
  if (browserProcessGroup == 0) return true;
  const int64_t now = platform::NowTicks();
  // Readings taken while the program waited for its test count: they are recent.
  if (settleStart == 0) settleStart = now;
  SampleBrowserCpu(now);
  const int64_t windowTicks = kSettleWindow.count() * ticksPerMs;
  const CpuReading& oldest = settleReadings.front();
  const bool quiet = now - oldest.ticks >= windowTicks &&
                     settleReadings.back().cpuNs - oldest.cpuNs <= static_cast<uint64_t>(kSettledCpu.count());
  const int64_t waitedMs = (now - settleStart) / ticksPerMs;
  if (!quiet && waitedMs < kSettleLimit.count()) return false;
  if (quiet) {
    platform::Log("[Veltrane] - Browser settled in %lld ms\n", static_cast<long long>(waitedMs));
  } else {
    platform::Log("[Veltrane] - Browser not settled after %lld ms: navigating anyway\n",
                  static_cast<long long>(waitedMs));
  }
  settleStart = 0;
  settleReadings.clear();
  return true;
}

void CBrowserEvents::SampleBrowserCpu(int64_t now) {
  const uint64_t cpuNs = platform::ProcessGroupCpuNs(browserProcessGroup);
  // A member that ended took its time along: the window starts again.
  if (!settleReadings.empty() && cpuNs < settleReadings.back().cpuNs) settleReadings.clear();
  settleReadings.push_back(CpuReading{now, cpuNs});
  // The newest reading a whole window old is the only older one the check needs.
  const int64_t windowTicks = kSettleWindow.count() * ticksPerMs;
  size_t stale = 0;
  while (stale + 1 < settleReadings.size() && now - settleReadings[stale + 1].ticks >= windowTicks) ++stale;
  settleReadings.erase(settleReadings.begin(), settleReadings.begin() + static_cast<std::ptrdiff_t>(stale));
}

void CBrowserEvents::DownloadBegan() { engine_globals::downloadInProgress = true; }

void CBrowserEvents::DownloadEnded(const std::string& url, bool completed) {
  if (!completed && !url.empty()) {
    // The cache fetch is measured in its place.
    DiscardLastRequest();
    DownloadToCacheAndClose(url);
  }
  engine_globals::downloadInProgress = false;
}

std::chrono::milliseconds CBrowserEvents::TimeLeftForTheTest() const {
  // Without a time-out the fetch still ends some time, or at a stop request.
  constexpr std::chrono::milliseconds kWithoutTimeout = std::chrono::minutes(10);
  constexpr std::chrono::milliseconds kAtLeast = std::chrono::seconds(1);
  EngineGuard lock(engineLock);
  if (testTimeout <= 0) return kWithoutTimeout;
  const int64_t origin = startTime != 0 ? startTime : measurementStartTime;
  const int64_t elapsedMs = base::ClampedMs(origin, platform::NowTicks(), ticksPerMs);
  return std::max(kAtLeast, std::chrono::milliseconds(int64_t{testTimeout} * 1000 - elapsedMs));
}

void CBrowserEvents::DownloadToCacheAndClose(const std::string& url) {
  std::shared_ptr<browser::IBrowser> browser;
  {
    EngineGuard lock(engineLock);
    if (!browsers.empty()) browser = browsers.front().browser;
  }
  platform::Log("[Veltrane] - Fetching %s into the cache\n", url.c_str());
  if (browser && !browser->DownloadToCache(url, TimeLeftForTheTest())) {
    platform::Log("[Veltrane] - The download of %s into the cache failed\n", url.c_str());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  if (services.windows != nullptr) services.windows->PostClose(topWindow);
}

void CBrowserEvents::EndTestUnmeasured(int32_t code) {
  platform::Log("[Veltrane] - Test ended without a measurement, result %d\n", code);
  WriteResultCode(code);
  QuitBrowsersAndClose();
}

void CBrowserEvents::StatusUpdate(const std::string& text) {
  if (!active) return;
  StatusRecord record{text, platform::NowTicks()};
  EngineGuard lock(engineLock);
  if (text == lastStatusText) return;
  statusTexts.push_back(std::move(record));
  lastStatusText = text;
}

void CBrowserEvents::TitleChange(std::string title) {
  if (!active) return;
  EngineGuard lock(engineLock);
  if (titleTime == 0) titleTime = platform::NowTicks();
  std::replace(title.begin(), title.end(), '\t', ' ');
  pageTitle = std::move(title);
}

void CBrowserEvents::MarkRequestActivity() {
  EngineGuard lock(engineLock);
  lastRequestTime = platform::NowTicks();
  if (endTime != 0) endTime = lastRequestTime;
  waitForJSDone = false;
}

void CBrowserEvents::OnPageBinding(const std::string& name) {
  if (name == browser::kScriptDoneBinding) MarkRequestActivity();
}

void CBrowserEvents::ApplyUrlOptions() {
  EngineGuard lock(engineLock);
  if (!urlOptions.empty()) {
    for (const std::string& token : Split(urlOptions, '&')) {
      if (token.empty()) continue;
      size_t equals = token.find('=');
      if (equals == std::string::npos || equals == 0) continue;
      std::string name(TrimSpace(token.substr(0, equals)));
      if (name.empty()) continue;
      std::string value;
      if (!DecodePercentEscapes(token.substr(equals + 1), value)) continue;
      value = std::string(TrimSpace(value));
      if (strcasecmp(name.c_str(), "vtBlock") == 0) {
        networkSettings.blockList.push_back(value);
      } else if (strcasecmp(name.c_str(), "vtAds") == 0 &&
                 (strcasecmp(value.c_str(), "none") == 0 || strcasecmp(value.c_str(), "block") == 0)) {
        // The built-in ad list of the original maker has no counterpart here: "vtAds" adds
        // the entries of "adblock.txt" instead.
        networkSettings.blockList.insert(networkSettings.blockList.end(), adBlockList.begin(), adBlockList.end());
      }
    }
  }
  if (!domElement.empty()) {
    std::vector<std::string> parts = Split(domElement, '=');
    std::string name(TrimSpace(parts[0]));
    std::string value = parts.size() > 1 ? std::string(TrimSpace(parts[1])) : std::string();
    if (value.empty()) return;
    static const struct {
      const char* name;
      RequestMoment moment;
    } kRequestForms[] = {{"RequestEnd", RequestMoment::kEnd},
                         {"RequestStart", RequestMoment::kStart},
                         {"RequestTTFB", RequestMoment::kFirstByte}};
    for (const auto& form : kRequestForms) {
      if (strcasecmp(name.c_str(), form.name) == 0) {
        domRequest = value;
        domRequestMode = form.moment;
        domElement.clear();
        return;
      }
    }
  }
}
