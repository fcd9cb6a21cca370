#include "report/veltrane_reporting.h"

#include "platform/registry.h"
#include "platform/thread.h"

namespace {
constexpr char kHandOffKey[] = "Software\\Talvor\\Orbisk";
}  // namespace

CVeltraneReporting::CVeltraneReporting(const EngineServices& services) : CScriptEngine(services) {
  buildNumber = LOADPROBE_BUILD_NUMBER;
  versionText = LOADPROBE_VERSION;
}

void CVeltraneReporting::Reset() {
  CScriptEngine::Reset();
  EngineGuard lock(engineLock);
  pageStatus = 0;
}

void CVeltraneReporting::SaveResults() {
  StopTimers();
  bool wasActive = false;
  {
    EngineGuard lock(engineLock);
    wasActive = active.exchange(0) != 0;
  }
  if (wasActive && endTime != 0) {
    eventGuid = NewEventGuid();
    if (!scripted || logData) ProcessResults();
    if (!interactive) {
      RefreshDisplay(true);
      if (!logFile.empty()) SaveData();
      if (auto key = platform::RegistryKey::Open(platform::RegRoot::CurrentUser, kHandOffKey)) {
        key->WriteDword("Result", static_cast<uint32_t>(resultCode));
      }
      available = 1;
    }
    pageStatus = 5;
  }

  int32_t savedResult = resultCode;
  Reset();
  if (scripted) {
    scriptResult = savedResult;
    ExecuteScript(true);
  } else if (exitWhenDone) {
    available = 0;
    std::shared_ptr<browser::IBrowser> own;
    uint64_t threadId = platform::CurrentThreadId();
    {
      EngineGuard lock(engineLock);
      for (const auto& tracker : browsers) {
        if (tracker.threadId == threadId) own = tracker.browser;
      }
    }
    if (own) own->Quit();
    if (services.windows != nullptr) services.windows->PostClose(topWindow);
  } else {
    ShowResultTabs();
  }
}

void CVeltraneReporting::ProcessResults() {}

void CVeltraneReporting::SaveData() {}

std::string CVeltraneReporting::FormatRequestDetails(CWinInetRequest*) { return {}; }

void CVeltraneReporting::GenerateReport(std::string&) {}

std::string CVeltraneReporting::FormatPageRecord() { return {}; }

std::string CVeltraneReporting::FormatRequestRecords() { return {}; }

std::string CVeltraneReporting::NewEventGuid() { return {}; }
