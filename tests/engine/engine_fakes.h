/*
 * Stands in for the browser, window system, cache and message loop. Each fake records what the
 * engine asks of it in public fields that a test reads back or presets. ManualLoop runs nothing by
 * itself: timers and posted tasks wait until the test fires or runs them, while sent tasks run at
 * once. FakeBrowser owns a FakeDocument, and the document owns FakeElements. FakeWindows serves
 * every capture from its one screen image and may be called from the engine's capture thread.
 */
#pragma once
// A simulated browser, window system, cache and message loop, so the engine runs without
// a browser (tests and benchmarks).
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "browser/browser.h"
#include "platform/message_loop.h"

namespace engine_test {

class ManualLoop : public platform::IMessageLoop {
 public:
  // Posted tasks wait until RunPosted, so a test decides when posted work happens relative to its
  // own steps.
  void Post(Task task) override { posted.push_back(std::move(task)); }
  // Send runs the task at once on the calling thread.
  void Send(Task task) override { task(); }
  // Starting an id that already runs replaces its interval and handler, so there is at most one
  // timer per id.
  void StartTimer(uint32_t id, uint32_t intervalMs, Task handler) override {
    timers[id] = Timer{intervalMs, std::move(handler)};
  }
  void StopTimer(uint32_t id) override { timers.erase(id); }
  bool Running(uint32_t id) const { return timers.count(id) != 0; }
  // Runs a timer's handler once, as its expiry would.
  bool Fire(uint32_t id) {
    auto found = timers.find(id);
    if (found == timers.end()) return false;
    // The handler is copied before it runs, because a handler that stops or restarts its own timer
    // erases or replaces this map entry while it is running.
    Task handler = found->second.handler;
    handler();
    // The timer stays registered after firing, so a test can fire a repeating timer again.
    return true;
  }
  void RunPosted() {
    while (!posted.empty()) {
      // The task is taken out before it runs, so it may post further tasks. Those run in the same
      // call, in order.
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

// An element that records what is done to it.
class FakeElement : public browser::IDomElement {
 public:
  explicit FakeElement(std::string tag = "div") : tag(std::move(tag)) {}
  std::string TagName() override { return tag; }
  bool SetProperty(const std::string& name, const std::string& value) override {
    // A refusing element reports failure and changes no property.
    if (refuse) return false;
    properties[name] = value;
    return true;
  }
  bool IsDisabled() override { return disabled; }
  bool Click() override {
    // Clicks, submits and focuses are counted even when refused; only the returned result shows
    // the refusal.
    ++clicks;
    return !refuse;
  }
  bool Submit() override {
    ++submits;
    // Submitting succeeds only for a "form" element that does not refuse.
    return tag == "form" && !refuse;
  }
  bool Focus() override {
    ++focuses;
    // Focusing always succeeds, even on a refusing element.
    return true;
  }
  bool FireEvent(const browser::DomEvent& event) override {
    events.push_back(event);
    return !refuse;
  }
  bool ChooseFile(const std::string& path, std::chrono::milliseconds limit) override {
    chosenFiles.push_back(path);
    chooserLimit = limit;
    return !refuse;
  }

  std::string tag;
  bool disabled = false;
  bool refuse = false;
  std::map<std::string, std::string> properties;
  int clicks = 0, submits = 0, focuses = 0;
  std::vector<browser::DomEvent> events;
  std::vector<std::string> chosenFiles;
  std::chrono::milliseconds chooserLimit{0};
};

class FakeDocument : public browser::IDomDocument {
 public:
  // The element of the first entry of `elements` whose query has that attribute and
  // value; else `element` when `present` (any query finds it).
  std::shared_ptr<browser::IDomElement> FindElement(const browser::ElementQuery& query) override {
    queries.push_back(query);
    // Only attribute and value are compared, and the earliest entry wins when several match. Every
    // query is recorded, whether it finds an element or not.
    for (const auto& [key, found] : elements) {
      if (key.first == query.attribute && key.second == query.value) return found;
    }
    return present ? element : nullptr;
  }
  std::shared_ptr<browser::IDomElement> ActiveElement() override { return activeElement; }
  void ExecuteScript(const std::string& code) override { scripts.push_back(code); }
  // Each frame of the page answers a script with its entry in `frames` for that script
  // (main frame first); a script the frames do not know gives no value.
  std::vector<std::string> EvaluateInEveryFrame(const std::string& expression) override {
    Read();
    std::vector<std::string> values;
    for (const auto& frame : frames) {
      const auto found = frame.find(expression);
      // A frame that lacks the expression adds nothing, so the result can have fewer values than
      // there are frames.
      if (found != frame.end()) values.push_back(found->second);
    }
    return values;
  }
  std::optional<std::string> Evaluate(const std::string& expression) override {
    Read();
    // Evaluate reads only the main frame, the first entry; no frames, or no entry for the
    // expression, gives no value.
    if (frames.empty()) return std::nullopt;
    const auto found = frames.front().find(expression);
    if (found == frames.front().end()) return std::nullopt;
    return found->second;
  }
  // When set, any query that matches no entry in `elements` finds `element`.
  bool present = false;
  std::shared_ptr<FakeElement> element = std::make_shared<FakeElement>();
  std::vector<std::pair<std::pair<std::string, std::string>, std::shared_ptr<FakeElement>>> elements;
  std::shared_ptr<FakeElement> activeElement;
  std::vector<std::string> scripts;
  std::vector<browser::ElementQuery> queries;
  std::vector<std::map<std::string, std::string>> frames;
  // How long each evaluation keeps its caller waiting, and how many there were.
  std::chrono::milliseconds readDelay{0};
  int reads = 0;

 private:
  void Read() {
    // Each evaluation is counted and sleeps for readDelay, so a test can hold the caller or count
    // its reads.
    ++reads;
    std::this_thread::sleep_for(readDelay);
  }
};

class FakeBrowser : public browser::IBrowser {
 public:
  void Navigate(const std::string& url) override { navigations.push_back(url); }
  void Quit() override { ++quits; }
  int ReadyState() override { return readyState; }
  // Always 100, the same top window FakeWindows reports, so both fakes agree on it.
  browser::WindowHandle TopWindow() override { return 100; }
  std::shared_ptr<browser::IDomDocument> Document() override { return document; }
  // Records the URL and always succeeds; the time limit is ignored.
  bool DownloadToCache(const std::string& url, std::chrono::milliseconds) override {
    downloads.push_back(url);
    return true;
  }
  bool SetCookie(const std::string& url, const std::string& cookieText) override {
    if (refuseCookies) return false;
    cookies.push_back({url, cookieText});
    return true;
  }
  std::optional<std::vector<browser::StoredCookie>> StoredCookies() override { return storedCookies; }
  std::optional<browser::PagePaintEntries> ReadPaintEntries() override {
    ++paintEntryReads;
    return paintEntries;
  }

  int readyState = 0;
  std::vector<std::string> navigations;
  std::vector<std::string> downloads;
  std::vector<std::pair<std::string, std::string>> cookies;
  bool refuseCookies = false;
  // Starts as an empty list rather than no value, so reading the stored cookies works but finds
  // none.
  std::optional<std::vector<browser::StoredCookie>> storedCookies = std::vector<browser::StoredCookie>{};
  int quits = 0;
  // No paint entries unless a test sets them; each read is counted either way.
  std::optional<browser::PagePaintEntries> paintEntries;
  int paintEntryReads = 0;
  std::shared_ptr<FakeDocument> document = std::make_shared<FakeDocument>();
};

class FakeThreadWindow : public browser::IThreadWindow {
 public:
  explicit FakeThreadWindow(std::vector<uint32_t>* log) : log_(log) {}
  void Post(uint32_t message) override { log_->push_back(message); }

 private:
  // Points at FakeWindows' message list, so the FakeWindows must outlive every thread window it
  // created.
  std::vector<uint32_t>* log_;
};

class FakeWindows : public browser::IWindowSystem {
 public:
  bool FindBrowserWindow(browser::WindowHandle& content, browser::WindowHandle& top) override {
    // The hook runs before the result is set, so a test can act while a search is under way; a
    // content window of 0 means no browser is found.
    if (duringSearch) duringSearch();
    if (contentWindow == 0) return false;
    content = contentWindow;
    top = 100;
    return true;
  }
  // Live only for a nonzero handle equal to the current content window.
  bool IsLiveWindow(browser::WindowHandle window) override { return window != 0 && window == contentWindow; }
  bool GetScreenRect(browser::WindowHandle, browser::WindowRect& rect) override {
    rect = {0, 0, screen.width(), screen.height()};
    // The rectangle is the screen image's size, and an empty image makes the call fail.
    return !screen.empty();
  }
  bool Capture(browser::WindowHandle, platform::Image& image) override {
    ++captures;
    // The hook runs on the capturing thread before the image is copied, so a hook that blocks
    // holds that capture open.
    if (duringCapture) duringCapture();
    image = screen;
    return !screen.empty();
  }
  void FlushDrawing() override {}
  void MakeTopmost(browser::WindowHandle) override {}
  void PlaceWindow(browser::WindowHandle window, int left, int top, int width, int height) override {
    placements.push_back({window, left, top, width, height});
  }
  void PostClose(browser::WindowHandle window) override { closed.push_back(window); }
  std::unique_ptr<browser::IThreadWindow> CreateThreadWindow(const std::string& name,
                                                             std::function<void(uint32_t)> handler) override {
    threadWindowNames.push_back(name);
    // The handler is kept so a test can deliver messages to it as the window system would.
    handlers.push_back(std::move(handler));
    return std::make_unique<FakeThreadWindow>(&threadWindowMessages);
  }

  browser::WindowHandle contentWindow = 0;
  std::function<void()> duringSearch;  // what happens on other threads while a search runs
  platform::Image screen;
  // Captures may come from the engine's capture thread.
  std::atomic<int> captures{0};
  std::function<void()> duringCapture;  // runs on the capturing thread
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
  // Records each limit it is called with, in tenths.
  void ExpireEntries(uint32_t withinTenths) override { expiries.push_back(withinTenths); }
  int clears = 0;
  std::vector<int64_t> expiryLimits;
  std::vector<uint32_t> expiries;
};

}  // namespace engine_test
