/*
 * Sets up engine tests whose result files come out identical on every machine. ReportingEngine
 * replaces the report text, host address counts and server RTT lookups with fixed answers.
 * ReportingTest pins the time zone, points results at a scratch folder and adds helpers that drive
 * a page. A test calls StartMeasuredPage, which builds the engine on first use; AddTrackedRequest
 * and CompleteDocumentAt then move the shared `now` clock to each spec's times before the engine
 * sees the event. HandOffValue, Lines, Fields and LastRecord read back what the engine left in the
 * registry and in the record files.
 */
#pragma once
// The engine with a scratch result folder and fixed answers for the trackers' lookups,
// so that the result files of a recorded page come out the same on every machine.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/engine/engine_harness.h"

namespace report_test {

// A missing or unreadable file yields an empty string, because inserting a streambuf that gives no
// characters leaves the output stream empty.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class ReportingEngine : public engine_test::RecordingEngine {
 public:
  using CVeltraneReporting::PageSpeedVersion;
  using RecordingEngine::RecordingEngine;
  // Runs before the base engine's destructor, so progress capture stops while the whole engine
  // still exists.
  ~ReportingEngine() override { StopProgressCapture(); }
  // A report of its own, so that the report's name shows whatever the report holds.
  void GenerateReport(std::string& report) override { report = "report of " + eventName + "\n"; }
  int32_t HostAddressCount(const std::string& host) override {
    // Gives three addresses for the main host, one for the static host and none for any other
    // host.
    return host == "www.example.test" ? 3 : host == "static.example.test" ? 1 : 0;
  }
  std::string GetServerRtt(uint32_t address) override { return address == Address(192, 0, 2, 10) ? "28" : ""; }
  // memcpy keeps the bytes in the order given, so `a` lands in the lowest byte in memory whatever
  // the host's byte order.
  static uint32_t Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t address = 0;
    std::memcpy(&address, bytes, 4);
    return address;
  }
};

class ReportingTest : public engine_test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // With TZ set to UTC, local-time conversions in the records give the same text on any machine.
    setenv("TZ", "UTC", 1);
    tzset();
    results = storeDir / "results";
    // Record files are named from this base, e.g. results/run1/test_1_ORBPG.txt.
    base = (results / "run1" / "test_1").string();
  }

  void CreateReportingEngine() {
    // Both keys exist before the engine is built, so HandOffValue can always open its key and
    // falls back only when the value itself is absent.
    platform::RegistryKey::Create(platform::RegRoot::CurrentUser, kConfigurationKey);
    platform::RegistryKey::Create(platform::RegRoot::CurrentUser, kHandOffKey);
    engine = std::make_unique<ReportingEngine>(EngineServices{&windows, &cache}, loop);
    engine->AttachBrowser(browser);
  }

  // Starts a controller-driven page whose results go to `base`.
  void StartMeasuredPage(const std::string& url = "http://www.example.test/index.html") {
    // The result base is written before the engine is created and before the page starts.
    WriteConfigurationText("OrbiskLog", base);
    if (!engine) CreateReportingEngine();
    StartPage(url);
    // Set after StartPage, so this fixed wall clock is the one in force for the records.
    engine->wallClockStart = 1700000000;  // 11/14/2023 22:13:20 UTC
  }

  // A browser request the way the request tracker leaves it.
  struct RequestSpec {
    const char* host = "www.example.test";
    const char* object = "/";
    int32_t status = 200;
    int64_t startMs = 0;  // from the first request's start
    // For these three, a value of -1 means that step never happens.
    int64_t sendMs = -1;
    int64_t firstByteMs = -1;
    int64_t endMs = -1;
    bool statusSeen = true;
    bool activitySeen = true;
    bool basePage = false;
  };
  CWinInetRequest* AddTrackedRequest(const RequestSpec& spec) {
    // Until the engine has a start time, which reads as 0, offsets count from the current clock
    // instead.
    const int64_t origin = engine->startTime != 0 ? engine->startTime : now;
    const auto at = [&](int64_t ms) { return origin + ms * platform::kTicksPerMs; };
    // `now` moves to the start before the request is created and added, so the engine sees it
    // begin at startMs.
    now = at(spec.startMs);
    auto* request = new CWinInetRequest(engine->currentDocument);
    request->verb = "GET";
    request->host = spec.host;
    request->object = spec.object;
    request->status = spec.status;
    request->statusSeen = spec.statusSeen;
    request->activitySeen = spec.activitySeen;
    request->basePage = spec.basePage;
    engine->AddEvent(std::unique_ptr<CTrackedEvent>(request));
    if (spec.sendMs >= 0) request->sendStart = at(spec.sendMs);
    if (spec.firstByteMs >= 0) {
      // Each completion is stamped with `now`: Complete(true) at the first byte, then
      // Complete(false) at the end.
      now = at(spec.firstByteMs);
      request->Complete(true);
    }
    if (spec.endMs >= 0) {
      now = at(spec.endMs);
      request->Complete(false);
    }
    return request;
  }

  // The page's document completes `ms` after the first request started.
  void CompleteDocumentAt(int64_t ms) {
    now = engine->startTime + ms * platform::kTicksPerMs;
    engine->DocumentComplete("http://www.example.test/index.html", 0);
  }

  uint32_t HandOffValue(const char* name) {
    // The sentinel stays when the key cannot be opened or the value cannot be read.
    uint32_t value = 0xFFFFFFFF;
    auto key = platform::RegistryKey::Open(platform::RegRoot::CurrentUser, kHandOffKey);
    if (key) key->ReadDword(name, value);
    return value;
  }

  static std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t begin = 0;
    // n tabs give n + 1 fields, and an empty line gives one empty field.
    for (size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', begin)) {
      fields.push_back(line.substr(begin, tab - begin));
      begin = tab + 1;
    }
    fields.push_back(line.substr(begin));
    return fields;
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t begin = 0;
    // Only CRLF-terminated lines are kept; any text after the last CRLF is dropped.
    for (size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", begin)) {
      lines.push_back(text.substr(begin, end - begin));
      begin = end + 2;
    }
    return lines;
  }
  // The last line of a record file, split into its fields.
  static std::vector<std::string> LastRecord(const std::string& text) {
    const auto lines = Lines(text);
    return lines.empty() ? std::vector<std::string>() : Fields(lines.back());
  }

  std::string PagePath() const { return base + "_ORBPG.txt"; }
  std::string RequestPath() const { return base + "_ORBTR.txt"; }

  std::filesystem::path results;
  std::string base;
};

}  // namespace report_test
