// The end of a measurement: the result file set, the two records, "Result" for the
// controller, and the step that follows (next script step, XML runner, exit or display).
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>

#include "base/result_codes.h"
#include "base/store_names.h"
#include "browser/error_codes.h"
#include "engine/waterfall_views.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "platform/system_figures.h"
#include "platform/thread.h"
#include "report/result_files.h"
#include "report/veltrane_reporting.h"

namespace {

constexpr int kBelowNormalNiceStep = 5;

// Lowers the calling thread's priority while result files are written. The thread is
// only lowered when it may be raised back afterwards (privilege or the nice limit): an
// unprivileged thread could not undo it, and later steps would be measured slower.
class LowerPriorityWhileWriting {
 public:
  LowerPriorityWhileWriting() : thread_(static_cast<id_t>(syscall(SYS_gettid))) {
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, thread_);
    if (errno != 0) return;
    rlimit limit{};
    const bool mayRestore =
        geteuid() == 0 || (getrlimit(RLIMIT_NICE, &limit) == 0 && 20 - static_cast<int>(limit.rlim_cur) <= current);
    if (mayRestore && setpriority(PRIO_PROCESS, thread_, current + kBelowNormalNiceStep) == 0) {
      previous_ = current;
    }
  }
  ~LowerPriorityWhileWriting() {
    if (previous_) setpriority(PRIO_PROCESS, thread_, *previous_);
  }

 private:
  id_t thread_;
  std::optional<int> previous_;
};

}  // namespace

void CVeltraneReporting::SaveResults() {
  platform::ReadTcpSegments(tcpAtEnd);
  StopTimers();
  bool measured = false;
  {
    EngineGuard lock(engineLock);
    measured = active.exchange(0) != 0 && endTime != 0;
  }
  if (measured) {
    LowerPriorityWhileWriting lowered;
    sched_yield();
    NewEventGuid();
    if (LogDataOn()) ProcessResults();
    if (!interactive) {
      RefreshDisplay(true);
      // Without a result base ("OrbiskLog" absent, empty or not a text) the page has
      // nowhere to go either (unless a script step asked for none): the controller must
      // not take it for a success.
      if (resultBase.empty() ? LogDataOn() : !WriteResultFileSet()) {
        platform::Log("[Veltrane] *** The records of '%s' could not be written\n", resultBase.c_str());
        EngineGuard lock(engineLock);
        resultCode = result_code::kResultsNotWritten;
      }
      SavePageContentFiles();
      int32_t code = 0;
      {
        EngineGuard lock(engineLock);
        code = resultCode;
      }
      WriteResultCode(code);
      available = true;
    }
  }
  if (measured) pageStatus = PageStatus::kSaved;
  FinishMeasurement();
}

bool CVeltraneReporting::WriteResultFileSet() {
  const std::string suffix = report::StepSuffix(xmlActive, stepsStarted);
  const std::string prefix = resultBase + suffix;
  // The records make the folder too, but only after the artefacts would have missed it.
  report::EnsureParentFolder(resultBase);
  WaitForQueuedCaptures();
  bool bodiesWanted = false;
  bool customRulesGiven = false;
  {
    EngineGuard lock(engineLock);
    bodiesWanted = bodies || htmlbody;
    customRulesGiven = !customRules.empty();
  }
  if (saveEverything && LogDataOn()) {
    if (!noImages) SaveScreenshots(prefix);
    if (!noHeaders) {
      std::string text;
      GenerateReport(text);
      if (!text.empty()) {
        // Its request and response headers hold the page's cookie values.
        report::WriteNewFile(report::TextReportFileName(resultBase, scripted, xmlActive, stepsStarted), text,
                             report::FileReaders::kOwnerOnly);
      }
    }
    SavePageSpeedFile(prefix + "_pagespeed.txt");
    if (!noHeaders) SaveStatusFile(prefix + "_status.txt");
    if (bodiesWanted) SaveBodies(prefix + "_bodies.zip");
    if (customRulesGiven) SaveCustomRules(prefix + "_custom_rules.json");
    if (captureVideo) SaveProgressImages(resultBase + "_progress" + suffix);
    SaveVisualFiles(prefix);
    if (!noHeaders) SaveProgressFile(prefix + "_progress.csv");
    SaveTimeline(prefix + "_devtools.json");
    SaveTimedEvents(prefix + "_timed_events.json");
    SaveHar(prefix + ".har");
    // Pictures of the rows, so that a result folder can be looked at without any tool.
    SaveWaterfall(0, prefix + "_waterfall.png");
    SaveWaterfall(kSaveChecklistView, prefix + "_checklist.png");
  }
  {
    EngineGuard lock(capturesLock);
    capturedImages.clear();
  }
  return RecordsSkippedForMissingResource() || SaveData(saveEverything, resultBase);
}

bool CVeltraneReporting::RecordsSkippedForMissingResource() const {
  EngineGuard lock(engineLock);
  return !saveEverything && resultCode == browser::kResourceNotFound && counts.requests == 1 && counts.other == 1;
}

void CVeltraneReporting::SaveStatusFile(const std::string& path) {
  std::string text;
  {
    EngineGuard lock(engineLock);
    if (statusTexts.empty()) return;
    text = report::FormatStatusText(statusTexts, startTime, ticksPerMs);
  }
  report::WriteNewFile(path, text);
}

void CVeltraneReporting::SaveProgressFile(const std::string& path) {
  std::string text;
  int64_t origin = 0;
  {
    EngineGuard lock(engineLock);
    origin = startTime;
  }
  {
    EngineGuard lock(progressLock);
    text = report::FormatProgressText(progressSamples, origin, ticksPerMs);
  }
  report::WriteNewFile(path, text);
}

bool CVeltraneReporting::ReleaseWaitingXmlStep() {
  if (!xmlWaiting) return false;
  SignalXmlStep();
  return true;
}

void CVeltraneReporting::FinishMeasurement() {
  int32_t savedResult = 0;
  {
    EngineGuard lock(engineLock);
    savedResult = resultCode;
  }
  Reset();
  if (ReleaseWaitingXmlStep()) return;
  if (scripted) {
    ExecuteScript(true, savedResult);
  } else if (exitWhenDone) {
    QuitBrowsersAndClose();
  } else {
    ShowResultTabs();
  }
}

void CVeltraneReporting::WriteDocumentCpuValue() {
  int32_t percent = 0;
  {
    EngineGuard lock(engineLock);
    percent = CpuBetween(cpuBusyStart, cpuTotalStart, cpuBusyDoc, cpuTotalDoc).percent;
  }
  if (auto key = platform::RegistryKey::Open(platform::RegRoot::CurrentUser, store::kHandOffKey)) {
    key->WriteDword(store::kCpuValue, static_cast<uint32_t>(percent));
  }
}

bool CVeltraneReporting::SaveData(bool headerWanted, const std::string& baseName) {
  writeRequests = includeObjectData;
  if (!LogDataOn()) return true;
  if (includeHeader) headerWanted = true;

  const std::string pagePath = baseName + "_ORBPG.txt";
  report::EnsureParentFolder(pagePath);
  auto pageFile = std::make_unique<report::RecordFile>(pagePath, recordFileWait);
  const std::string requestPath = baseName + "_ORBTR.txt";
  report::EnsureParentFolder(requestPath);
  std::unique_ptr<report::RecordFile> requestFile;
  bool loaded = false;
  {
    EngineGuard lock(engineLock);
    loaded = result_code::LoadedSoFar(resultCode);
  }
  if (includeObjectData || !loaded) {
    writeRequests = true;
    requestFile = std::make_unique<report::RecordFile>(requestPath, recordFileWait);
  }

  bool written = true;
  const std::string pageText = FormatPageRecord(headerWanted && pageFile->IsEmpty());
  WriteDocumentCpuValue();
  if (!pageText.empty()) written = pageFile->Append(pageText);
  pageFile.reset();
  if (requestFile) {
    const std::string requestText = FormatRequestRecords(headerWanted && requestFile->IsEmpty());
    if (!requestText.empty()) written = requestFile->Append(requestText) && written;
  }
  return written;
}
