#pragma once
// The engine in its simulated surroundings, on a clock the test controls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "shell/watch_dlg.h"
#include "tests/engine/engine_fakes.h"

namespace engine_test {

// The concrete engine, remembering what the result step was handed. Each engine of the
// tests stops the progress sampler first thing in its destructor, as the concrete one
// does: the sampler's thread calls virtual functions of the object that is going.
class RecordingEngine : public CWatchDlg {
 public:
  using CWatchDlg::CWatchDlg;
  ~RecordingEngine() override { StopProgressCapture(); }
  void SaveResults() override {
    statusAtSave.push_back(pageStatus);
    endTimeAtSave.push_back(endTime);
    CWatchDlg::SaveResults();
  }
  std::vector<PageStatus> statusAtSave;
  std::vector<int64_t> endTimeAtSave;
};

// The engine with its simulated surroundings, a private value store and a manual clock.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storeDir =
        std::filesystem::temp_directory_path() / ("loadprobe-engine-" + std::to_string(getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(storeDir);
    std::filesystem::create_directories(storeDir);
    setenv("LOADPROBE_REGISTRY_DIR", storeDir.c_str(), 1);
    setenv("LOADPROBE_RUNTIME_DIR", storeDir.c_str(), 1);
    platform::SetClockSourceForTesting([this] { return now; });
    platform::SetLogSinkForTesting([this](std::string_view line) { log += line; });
  }

  void TearDown() override {
    engine.reset();
    platform::SetLogSinkForTesting(nullptr);
    platform::SetClockSourceForTesting(nullptr);
    std::filesystem::remove_all(storeDir);
  }

  // The controller's usual configuration: the key exists, so a start is not refused.
  void WriteConfiguration(const std::string& name, uint32_t value) {
    platform::RegistryKey::Create(platform::RegRoot::CurrentUser, kConfigurationKey)->WriteDword(name, value);
  }
  void WriteConfigurationText(const std::string& name, const std::string& value) {
    platform::RegistryKey::Create(platform::RegRoot::CurrentUser, kConfigurationKey)->WriteString(name, value);
  }
  bool ConfigurationHas(const std::string& name) {
    auto key = platform::RegistryKey::Open(platform::RegRoot::CurrentUser, kConfigurationKey);
    return key && key->ReadValue(name).has_value();
  }

  // A controller always names where its results go; a page without a result base fails.
  void NameResultBase() {
    if (!ConfigurationHas("OrbiskLog")) WriteConfigurationText("OrbiskLog", (storeDir / "results" / "test").string());
  }

  void CreateEngine() {
    platform::RegistryKey::Create(platform::RegRoot::CurrentUser, kConfigurationKey);
    platform::RegistryKey::Create(platform::RegRoot::CurrentUser, kHandOffKey);
    NameResultBase();
    engine = std::make_unique<RecordingEngine>(EngineServices{&windows, &cache}, loop);
    engine->AttachBrowser(browser);
  }

  void Advance(int64_t ms) { now += ms * platform::kTicksPerMs; }

  // Starts a measurement the way a controller-driven page load does.
  void StartPage(const std::string& url = "http://example.test/") {
    engine->available = true;
    engine->BeforeNavigate(url);
  }

  // The first browser request fixes the measurement's start.
  CWinInetRequest* AddRequest(bool finished) {
    auto* request = new CWinInetRequest(engine->currentDocument);
    request->activitySeen = true;
    if (finished) request->end = now;
    engine->AddEvent(std::unique_ptr<CTrackedEvent>(request));
    std::lock_guard lock(engine->engineLock);
    engine->openRequests.push_back(request);
    return request;
  }

  bool LogHas(const std::string& text) const { return log.find(text) != std::string::npos; }

  static constexpr const char* kConfigurationKey = "Software\\Talvorline\\QRM";
  static constexpr const char* kHandOffKey = "SOFTWARE\\Talvor\\Orbisk";
  std::filesystem::path storeDir;
  int64_t now = 1000 * platform::kTickFrequency;
  std::string log;
  ManualLoop loop;
  FakeWindows windows;
  FakeCache cache;
  std::shared_ptr<FakeBrowser> browser = std::make_shared<FakeBrowser>();
  std::unique_ptr<RecordingEngine> engine;
};

}  // namespace engine_test
