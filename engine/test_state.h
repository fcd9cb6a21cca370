#pragma once
// The measurement lifecycle: starting a measurement, watching its progress and deciding
// when the page is done.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/browser_events.h"
#include "platform/image.h"
#include "platform/named_event.h"

// The "customRules" text: one rule per line, name "=" mime type TAB pattern.
std::vector<CustomRule> ParseCustomRules(const std::string& text);

// The bounds of a handed-over test as the store holds them ("Timeout", "Script Timeout",
// in seconds); a value the store does not hold stays unset.
struct HandOffBounds {
  std::optional<int32_t> testTimeout;
  std::optional<int32_t> scriptTimeLimit;
};
HandOffBounds ReadHandOffBounds();

class CTestState : public CBrowserEvents {
 public:
  explicit CTestState(const EngineServices& services);
  ~CTestState() override;

  void Reset() override;
  void DoStartup(const std::string& url, bool newDocument) override;
  void CheckReadyState() override;
  void StartProgressCapture() override;
  virtual void CheckPageDone();
  virtual void CheckRenderStart();
  virtual void OnWindowPainted(int left, int top, int width, int height);
  virtual void SampleProgress();
  virtual void CheckDomElement();

  static bool IsFirstScreenPainted(const platform::Image& image);
  void StopProgressCapture();
  // The test did not move on within its bound: a page still measuring ends as timed out;
  // a test that never started a measurement ends without one.
  void OnTestWatchdog();
  // Takes the bounds read at the program's start.
  void ApplyHandOffBounds(const HandOffBounds& bounds);

  // Sampler state: the sampler's thread, and StartProgressCapture before it starts.
  int64_t sampleBytesIn GUARDED_BY(progressLock) = 0;
  int32_t lastSampleOffsetMs GUARDED_BY(progressLock) = 0;
  int32_t videoFrameCount GUARDED_BY(progressLock) = 0;
  int32_t lastFrameOffsetMs GUARDED_BY(progressLock) = 0;
  // A paint came since the last video frame. Apart from the window-updated flag, which the
  // render check takes for itself on every paint until it has seen the first screen: a
  // page that never fills its first screen would otherwise get no frame after its first.
  std::atomic<bool> paintedSinceFrame{false};
  uint64_t sampleIdle GUARDED_BY(progressLock) = 0;
  uint64_t sampleKernel GUARDED_BY(progressLock) = 0;
  uint64_t sampleUser GUARDED_BY(progressLock) = 0;
  int64_t lastSampleTime GUARDED_BY(progressLock) = 0;
  bool cacheCleared = false;
  std::unique_ptr<platform::NamedEvent> heartbeatEvent;
  // When a page found done began to wait for response bodies; 0: not waiting.
  int64_t bodyWaitStart = 0;

 protected:
  // Reads the test configuration of a controller-driven start; false refuses the start.
  bool ReadTestConfiguration(const std::string& startUrl);
  void ReadAdBlockList();
  void PrepareBrowserCache();
  // A page found done still waits, within a bound, for response bodies its records and
  // checks need.
  bool AwaitingResponseBodies(int64_t now, bool timedOut);

 private:
  // How the page-done rule of the test's mode judges a page that has stopped loading at
  // `now`: its log line, or null while it is still to wait.
  const char* QuietPageVerdict(int64_t now) const REQUIRES(engineLock);
  void LogPageDone(bool forced, const char* verdict);
  // Start render and the first screen have both been found.
  bool RenderRecognized();
  // Captures the browser window and finds start render and the first screen in it: the
  // instant of each one found now, else 0 (under the captures lock).
  void RecognizeRender(browser::WindowHandle window, int64_t& firstScreenAt, int64_t& renderStartAt);
};
