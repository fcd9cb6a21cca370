#pragma once
// The reporting layer: the output configuration of a test, the page statistics and the
// routine that writes the result files when a page is done.
#include <cstdint>
#include <string>

#include "platform/system_figures.h"
#include "script/script_engine.h"

class CVeltraneReporting : public CScriptEngine {
 public:
  explicit CVeltraneReporting(const EngineServices& services);

  void Reset() override;
  void SaveResults() override;

  virtual void ProcessResults();                         // slot 31
  virtual void SaveData();                               // slot 32
  virtual std::string FormatRequestDetails(CWinInetRequest* request);  // slot 33
  virtual void GenerateReport(std::string& report);      // slot 34
  virtual std::string FormatPageRecord();                // slot 35
  virtual std::string FormatRequestRecords();            // slot 36
  virtual std::string NewEventGuid();                    // slot 37

  // 0 measuring, 2 ended by the test time-out, 4 ended otherwise, 5 results saved.
  int32_t pageStatus = 0;

  // Output configuration read at the start of a measurement.
  std::string logFile;  // result base name
  std::string linksFile;
  std::string notFoundFile;
  std::string htmlFile;
  std::string cookiesFile;
  int32_t saveEverything = 0;
  int32_t captureVideo = 0;
  int32_t checkOptimizations = 1;
  int32_t noHeaders = 0;
  int32_t noImages = 0;
  int32_t includeObjectData = 1;
  int32_t includeHeader = 0;
  std::string descriptor;
  std::string eventUrl;

  std::string eventName;
  // The event name of the last measurement started in this process.
  std::string currentEventName;
  std::string eventGuid;
  std::string pageUrl;
  int32_t buildNumber = 0;
  std::string versionText;
  int32_t writeRequests = 0;
  // TCP segment counters of the system at the start and the end of the measurement.
  platform::TcpSegments tcpAtStart;
  platform::TcpSegments tcpAtEnd;
};
