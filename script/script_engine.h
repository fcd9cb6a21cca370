#pragma once
// The text script layer: the script's state and the settings its commands give the next
// measured steps.
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "script/xml_script.h"

// One line of a text script.
struct ScriptStep {
  std::string command;
  std::string target;
  std::string value;
};

class CScriptEngine : public CXmlScript {
 public:
  using CXmlScript::CXmlScript;

  virtual bool RunScript(const std::string& path);  // slot 30

  void StartXmlStep() override;
  // Reads and checks a script file and queues its steps; false when nothing could be loaded.
  bool LoadScript(const std::string& path);
  // Runs queued steps until one must wait or the script ends.
  void ExecuteScript(bool makeAvailable);
  bool StepsRemain() const { return !scriptSteps.empty(); }

  std::deque<ScriptStep> scriptSteps;
  uint32_t stepsStarted = 0;
  std::string currentStepName;
  std::string scriptEventName;
  std::string scriptDomElement;
  std::string scriptDomRequest;
  int32_t scriptDomRequestMode = 0;
  std::string scriptEndRequest;
  bool scriptError = false;
  bool ignoreErrors = false;
  bool logErrors = true;
  bool logData = true;
  bool modifyUserAgent = true;
  int32_t stepTimeout = -1;
  int32_t scriptActivityTimeout = 0;
  bool waitForJSDone = false;
  int32_t combineCount = 0;
  std::string scriptBasicAuth;
  int32_t scriptResult = 0;
  bool scriptRunning = false;
  std::string firstNavigatedUrl;
  std::string currentCommand;

  // Network settings of the script, read by the trackers: (host pattern, value) pairs,
  // except the header lists, which hold (header line, host pattern).
  std::vector<std::pair<std::string, uint32_t>> dnsOverrides;  // setDNS: network byte order
  std::vector<std::pair<std::string, std::string>> dnsAliases;        // setDnsName
  std::vector<std::pair<std::string, std::string>> setHeaders;        // setHeader
  std::vector<std::pair<std::string, std::string>> addHeaders;        // addHeader
  std::vector<std::pair<std::string, std::string>> hostOverrides;     // overrideHost
  std::vector<std::pair<std::string, std::string>> hostUrlOverrides;  // overrideHostUrl
};
