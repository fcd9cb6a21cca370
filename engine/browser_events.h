#pragma once
// Browser event handling: navigations, document completion, status texts, and the
// hand-off of a test from the controller.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/wininet_events.h"
#include "platform/registry.h"
#include "platform/thread.h"

class CBrowserEvents : public CWinInetEvents {
 public:
  explicit CBrowserEvents(const EngineServices& services);

  void Reset() override;
  virtual void BeforeNavigate(const std::string& url);
  virtual void NavigateComplete(std::shared_ptr<browser::IBrowser> browser);
  virtual void DocumentComplete(const std::string& url, int32_t code);
  virtual void StatusUpdate(const std::string& text);
  virtual void TitleChange(std::string title);
  virtual void MarkRequestActivity();
  // A page called a function the host exposes to it (a protocol binding).
  void OnPageBinding(const std::string& name);

  // Turns the "??vt" options and the request forms of the DOM element setting into settings.
  void ApplyUrlOptions();
  // Timer 2 (already stopped by the dialog): starts the controller's test once the empty
  // page has loaded.
  void OnHandOffTimer();
  // Ends a handed-over test that no measurement could be made of: "Result" for the
  // controller (in a new store if the old one broke), and the program closes.
  void EndTestUnmeasured(int32_t code);
  // The browser took a download over silently: the page is not done while it runs.
  void DownloadBegan();
  // The download ended. One the browser cancelled is handed to the browser's cache
  // instead, and the program then closes; call this on the browser's own thread.
  void DownloadEnded(const std::string& url, bool completed);

  std::string lastStatusText;
  int32_t readyState = 0;
  // The render check's findings (the X event thread); cleared by CTestState::Reset.
  bool renderStartFound GUARDED_BY(capturesLock) = false;
  bool firstScreenCaptured GUARDED_BY(capturesLock) = false;
  // The page's renderer died: no paint counts for the page any more (the X event thread
  // reads it).
  std::atomic<bool> pageCrashed{false};
  std::unique_ptr<platform::PeriodicTimer> progressTimer;
  // The hosted browser's process group (its processes' memory and processor time); 0 when
  // it has none of its own.
  pid_t browserProcessGroup = 0;

  // Before the hand-off navigates, the browser's processes must have been quiet (their
  // processor time grew by at most kSettledCpu) for kSettleWindow, or kSettleLimit passed.
  static constexpr std::chrono::milliseconds kSettleWindow{500};
  static constexpr std::chrono::milliseconds kSettleLimit{5000};
  static constexpr std::chrono::nanoseconds kSettledCpu{std::chrono::milliseconds(25)};

  // A program started before its test is known: "about:blank" without a "url" waits for
  // one, the store read every kHandOffPollMs, and `handOffArrived` runs when it comes,
  // before the test is taken as any handed-over one.
  bool awaitHandOff = false;
  std::function<void()> handOffArrived;
  static constexpr uint32_t kHandOffPollMs = 50;

 protected:
  // Whether the dialog has already made the engine available once.
  bool firstStartDone = false;
  // A controller handed a test over; timer 2 starts it.
  bool testHandedOver = false;

 private:
  // Fetches the URL into the browser's cache, lets it settle and closes the program.
  void DownloadToCacheAndClose(const std::string& url);
  // What remains of the test's time-out, for a fetch that holds the browser's thread.
  std::chrono::milliseconds TimeLeftForTheTest() const;
  // Reads and deletes "url" and "File Download": the test is handed over, timer 2 starts it.
  void TakeHandOff(platform::RegistryKey& key);
  // The store broke before the test could be read: it ends with 12005.
  void LoseHandOff();
  // Timer 2 while the program waits for its test.
  void AwaitHandOff();
  bool waitingForHandOff = false;
  // Why the handed-over URL cannot be navigated to (a navigation error code); 0 when it can.
  int32_t handOffError = 0;
  // True once the browser is quiet or the settle limit passed; samples its processor time
  // on each call.
  bool BrowserSettled();
  // Adds a reading of the browser's processor time, keeping those the check needs.
  void SampleBrowserCpu(int64_t now);
  struct CpuReading {
    int64_t ticks = 0;
    uint64_t cpuNs = 0;
  };
  int64_t settleStart = 0;
  std::vector<CpuReading> settleReadings;
};
