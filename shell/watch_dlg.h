#pragma once
// The concrete engine: the watch dialog owns the engine's timers and messages on the
// user-interface thread. In controller-driven runs it is never shown.
#include <cstdint>
#include <string>

#include "engine/test_state.h"
#include "platform/message_loop.h"

class CWatchDlg : public CTestState {
 public:
  CWatchDlg(const EngineServices& services, platform::IMessageLoop& loop);
  ~CWatchDlg() override;

  void Reset() override;
  void AddEvent(std::unique_ptr<CTrackedEvent> event) override;
  void PositionBrowserWindow(int width, int height) override;
  void StopTimers() override;
  void StartTimer(uint32_t id, uint32_t intervalMs) override;
  void OpenWatchDialog() override;
  void UpdateStatus(uint32_t minIntervalMs) override;
  void RefreshDisplay(bool synchronous) override;
  void PingThreadWindows() override;
  bool SaveWaterfall(uint32_t flags, const std::string& path) override;
  void ShowResultTabs() override;
  void PostToDialog(uint32_t message) override;

  // What each timer does when it expires.
  void OnTimer(uint32_t id);

 private:
  platform::IMessageLoop& loop_;
  bool dialogOpen_ = false;
  int64_t lastStatusUpdate_ = 0;
};
