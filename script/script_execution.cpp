// Running a text script: the step loop, measured steps, failures and the script's end.
#include <strings.h>

#include <algorithm>

#include "base/result_codes.h"
#include "base/store_names.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "script/script_engine.h"

namespace {

// A page that loaded but had failed requests never ends a script.

bool EndsScript(int32_t code) { return !result_code::LoadedSoFar(code); }

}  // namespace

void CScriptEngine::Reset() { ResetStepSettings(); }

void CScriptEngine::ResetStepSettings() {
  CXmlScript::Reset();
  EngineGuard lock(engineLock);
  scriptDomElement.clear();
  scriptDomRequest.clear();
  scriptDomRequestMode = RequestMoment::kEnd;
  scriptEndRequest.clear();
  scriptEventName.clear();
  scriptError = false;
}

void CScriptEngine::StartXmlStep() {
  {
    EngineGuard lock(engineLock);
    events.clear();
  }
  StartStep();
}

bool CScriptEngine::RunScript(const std::string& path) {
  scripted = true;
  scriptRunning = true;
  scriptResult = result_code::kSuccess;
  if (scriptSteps.empty() && !LoadScript(path)) {
    // A script that cannot be read, or holds no step, is a script that cannot run.
    scriptResult = result_code::kScriptError;
    FinishScript();
    return false;
  }
  BoundWholeScript();
  ExecuteScript(true);
  return true;
}

void CScriptEngine::ExecuteScript(bool makeAvailable, int32_t stepResult) {
  if (!scriptRunning) return;
  if (scriptResult == result_code::kSuccess && EndsScript(stepResult)) scriptResult = stepResult;
  if (scriptSteps.empty() || (EndsScript(stepResult) && !ignoreErrors)) {
    FinishScript();
    return;
  }
  if (makeAvailable) available = true;
  ArmTestWatchdog();
  {
    EngineGuard lock(engineLock);
    requiredRequests.clear();
    waitForJSDone = false;
  }

  bool failed = false;
  bool wait = false;
  while ((!failed || ignoreErrors) && !wait && !scriptSteps.empty()) {
    ScriptStep step = std::move(scriptSteps.front());
    scriptSteps.pop_front();
    currentCommand = step.command + " " + step.target + " " + step.value;
    platform::Log("[Veltrane] - Parsing - %s\n", currentCommand.c_str());
    SubstituteVariables(step.target);
    SubstituteVariables(step.value);
    if (skipDepth > 0) {
      SkipStep(step);
      failed = false;
      continue;
    }
    platform::Log("[Veltrane] - Executing - %s\n", currentCommand.c_str());
    failed = !ExecuteCommand(step, wait);
    if (!failed || ignoreErrors) continue;
    if (logErrors) {
      platform::Log("[Veltrane] - Script error\n");
      scriptError = true;
    }
    if (interactive) {
      // The watch dialog shows the log; there is no modal box to stop the thread on.
      platform::Log("[Veltrane] Script error - failed: '%s' '%s' '%s'\n", step.command.c_str(), step.target.c_str(),
                    step.value.c_str());
    }
  }
  if (failed && !ignoreErrors) {
    EndScriptOnFailure();
  } else if (!wait && scriptSteps.empty()) {
    DiscardStepNobodyWaitsFor();
    FinishScript();
  }
}

void CScriptEngine::DiscardStepNobodyWaitsFor() {
  if (!active) return;
  // The last command opened a step without waiting for it ("exec", say): the script is
  // over, and a step that was never waited for is not a page of it.
  platform::Log("[Veltrane] - The script ended with a step open that nothing waits for: not measured\n");
  StopTimers();
  {
    EngineGuard lock(engineLock);
    active = false;
    if (stepsStarted > 0) --stepsStarted;
  }
  DiscardOpenStep();
}

void CScriptEngine::SkipStep(const ScriptStep& step) {
  const char* command = step.command.c_str();
  if (strcasecmp(command, "if") == 0) {
    ++skipDepth;
  } else if (strcasecmp(command, "else") == 0) {
    if (skipDepth == 1) skipDepth = 0;
  } else if (strcasecmp(command, "endif") == 0) {
    skipDepth = std::max(skipDepth - 1, 0);
  }
}

void CScriptEngine::EndScriptOnFailure() {
  if (scriptResult == result_code::kSuccess) scriptResult = result_code::kScriptError;
  // Nothing after the failed step runs, also not from the saving of the open step.
  scriptSteps.clear();
  if (active) {
    {
      // The open step is recorded with its failure even before its page completed.
      EngineGuard lock(engineLock);
      resultCode = result_code::kScriptError;
      if (endTime == 0) endTime = lastRequestTime;
    }
    SaveResults();
  }
  if (scriptRunning) FinishScript();
}

bool CScriptEngine::StartStep() {
  if (active) return true;
  {
    EngineGuard lock(engineLock);
    if (combineCount != 0 && startTime != 0) return true;
  }
  ++stepsStarted;
  currentStepName = scriptEventName.empty() ? "Step" + std::to_string(stepsStarted) : scriptEventName;
  DoStartup(kScriptEventLabel, false);
  if (!active) {
    // Its waiting command would wait for a page that is never measured.
    platform::Log(
        "[Veltrane] - Script step '%s' not measured: its start was refused (event name same as the "
        "step before, or no test configuration)\n",
        currentStepName.c_str());
    return false;
  }
  StartProgressCapture();
  EngineGuard lock(engineLock);
  startTime = platform::NowTicks();
  return true;
}

void CScriptEngine::DiscardOpenStep() {
  Reset();
  // Later steps of a script that ignores errors must still be measurable.
  available = true;
}

void CScriptEngine::FinishScript() {
  const uint32_t started = stepsStarted;
  {
    EngineGuard lock(engineLock);
    abmOverride = -1;
    stepTimeout = -1;
    ignoreErrors = false;
    logErrors = true;
    logData = true;
    scriptActivityTimeout = 0;
    networkSettings.modifyUserAgent = true;
    networkSettings.userAgent.clear();
    dnsServers.clear();
    networkSettings.hostOverrides.clear();
    HostOverridesChanged();
    networkSettings.hostUrlOverrides.clear();
    // Headers of one script must not reach the next one run in the same process.
    networkSettings.setHeaders.clear();
    networkSettings.addHeaders.clear();
    combineCount = 0;
    skipDepth = 0;
    currentCommand.clear();
    currentStepName.clear();
    variables.clear();
    scriptSteps.clear();
    scriptFilePath.clear();
    networkSettings.dnsOverrides.clear();
    networkSettings.dnsAliases.clear();
    networkSettings.scriptBasicAuth.clear();
    stepsStarted = 0;
    scriptRunning = false;
    scripted = false;
  }
  intervalLock.reset();

  WriteResultCode(scriptResult);
  if (auto key = platform::RegistryKey::Create(platform::RegRoot::CurrentUser, store::kHandOffKey)) {
    key->WriteDword(store::kScriptStepsValue, started);
  }
  if (!exitWhenDone) {
    ShowResultTabs();
    return;
  }
  QuitBrowsersAndClose();
}
