#pragma once
// A simulated browser, window system, cache and message loop for driving the engine
// without a browser, on a clock the test controls.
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

namespace engine_test {

class ManualLoop : public platform::IMessageLoop {
 public:
  void Post(Task task) override { posted.push_back(std::move(task)); }
  void Send(Task task) override { task(); }
  void StartTimer(uint32_t id, uint32_t intervalMs, Task handler) override {
    timers[id] = Timer{intervalMs, std::move(handler)};
  }
  void StopTimer(uint32_t id) override { timers.erase(id); }
  bool Running(uint32_t id) const { return timers.count(id) != 0; }
  // Runs a timer's handler once, as its expiry would.
  bool Fire(uint32_t id) {
    auto found = timers.find(id);
    if (found == timers.end()) return false;
    Task handler = found->second.handler;
    handler();
    return true;
  }
  void RunPosted() {
    while (!posted.empty()) {
      Task task = std::move(posted.front());
      posted.erase(posted.begin());
      task();
    }
  }

  struct Timer {
    uint32_t intervalMs = 0;
    Task handler;
  };
  std::map<uint32_t, Timer> timers;
  std::vector<Task> posted;
};

class FakeDocument : public browser::IDomDocument {
 public:
  std::shared_ptr<browser::IDomElement> FindElement(const browser::ElementQuery& query) override {
    queries.push_back(query);
    return present ? std::make_shared<browser::IDomElement>() : nullptr;
  }
  bool present = false;
  std::vector<browser::ElementQuery> queries;
};

class FakeBrowser : public browser::IBrowser {
 public:
  void Navigate(const std::string& url) override { navigations.push_back(url); }
  void Quit() override { ++quits; }
  int ReadyState() override { return readyState; }
  browser::WindowHandle TopWindow() override { return 100; }
  std::shared_ptr<browser::IDomDocument> Document() override { return document; }
  bool DownloadToCache(const std::string& url) override {
    downloads.push_back(url);
    return true;
  }

  int readyState = 0;
  std::vector<std::string> navigations;
  std::vector<std::string> downloads;
  int quits = 0;
  std::shared_ptr<FakeDocument> document = std::make_shared<FakeDocument>();
};

class FakeThreadWindow : public browser::IThreadWindow {
 public:
  explicit FakeThreadWindow(std::vector<uint32_t>* log) : log_(log) {}
  void Post(uint32_t message) override { log_->push_back(message); }

 private:
  std::vector<uint32_t>* log_;
};

class FakeWindows : public browser::IWindowSystem {
 public:
  bool FindBrowserWindow(browser::WindowHandle& content, browser::WindowHandle& top) override {
    if (contentWindow == 0) return false;
    content = contentWindow;
    top = 100;
    return true;
  }
  bool IsLiveWindow(browser::WindowHandle window) override { return window != 0 && window == contentWindow; }
  bool GetScreenRect(browser::WindowHandle, browser::WindowRect& rect) override {
    rect = {0, 0, screen.width(), screen.height()};
    return !screen.empty();
  }
  bool Capture(browser::WindowHandle, platform::Image& image) override {
    ++captures;
    image = screen;
    return !screen.empty();
  }
  void FlushDrawing() override {}
  void MakeTopmost(browser::WindowHandle) override {}
  void PlaceWindow(browser::WindowHandle window, int left, int top, int width, int height) override {
    placements.push_back({window, left, top, width, height});
  }
  void PostClose(browser::WindowHandle window) override { closed.push_back(window); }
  std::unique_ptr<browser::IThreadWindow> CreateThreadWindow(
      const std::string& name, std::function<void(uint32_t)> handler) override {
    threadWindowNames.push_back(name);
    handlers.push_back(std::move(handler));
    return std::make_unique<FakeThreadWindow>(&threadWindowMessages);
  }

  browser::WindowHandle contentWindow = 0;
  platform::Image screen;
  int captures = 0;
  struct Placement {
    browser::WindowHandle window;
    int left, top, width, height;
  };
  std::vector<Placement> placements;
  std::vector<browser::WindowHandle> closed;
  std::vector<std::string> threadWindowNames;
  std::vector<std::function<void(uint32_t)>> handlers;
  std::vector<uint32_t> threadWindowMessages;
};

class FakeCache : public browser::IBrowserCache {
 public:
  void ClearAllButCookies() override { ++clears; }
  void DeleteEntriesExpiringBefore(int64_t wallSeconds) override { expiryLimits.push_back(wallSeconds); }
  int clears = 0;
  std::vector<int64_t> expiryLimits;
};

// The concrete engine, remembering what the result step was handed.
class RecordingEngine : public CWatchDlg {
 public:
  using CWatchDlg::CWatchDlg;
  void SaveResults() override {
    statusAtSave.push_back(pageStatus);
    endTimeAtSave.push_back(endTime);
    CWatchDlg::SaveResults();
  }
  std::vector<int32_t> statusAtSave;
  std::vector<int64_t> endTimeAtSave;
};

// The engine with its simulated surroundings, a private value store and a manual clock.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storeDir = std::filesystem::temp_directory_path() /
               ("loadprobe-engine-" + std::to_string(getpid()) + "-" +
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

  void CreateEngine() {
    platform::RegistryKey::Create(platform::RegRoot::CurrentUser, kConfigurationKey);
    platform::RegistryKey::Create(platform::RegRoot::CurrentUser, kHandOffKey);
    engine = std::make_unique<RecordingEngine>(EngineServices{&windows, &cache}, loop);
    engine->AttachBrowser(browser);
  }

  void Advance(int64_t ms) { now += ms * platform::kTicksPerMs; }

  // Starts a measurement the way a controller-driven page load does.
  void StartPage(const std::string& url = "http://example.test/") {
    engine->available = 1;
    engine->BeforeNavigate(url);
  }

  // The first browser request fixes the measurement's start.
  CWinInetRequest* AddRequest(bool finished) {
    auto* request = new CWinInetRequest(engine->currentDocument);
    request->activitySeen = true;
    if (finished) request->end = now;
    engine->AddEvent(request);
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
