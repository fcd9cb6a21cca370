#pragma once
// The concrete engine: the watch dialog owns the engine's timers and messages on the
// user-interface thread. In controller-driven runs it is never shown; with
// "Save Everything" it still draws the waterfall and the checklist for the result set.
// In interactive use (`loadprobe watch`) it is the watch page's side of the engine: it
// copies what the page shows out of the engine's records (WatchState) and carries out
// the page's commands on the user-interface thread.
#include <atomic>
#include <cstdint>
#include <string>

#include "engine/test_state.h"
#include "platform/message_loop.h"
#include "shell/watch_commands.h"

class CWatchDlg : public CTestState, public watch::IWatchCommands {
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

  // Shows the dialog for a person: the first time the engine is reset and made
  // available; the dialog's settings are read from its key.
  void Show();

  // The watch page's commands (watch_commands.h); each runs on the user-interface thread.
  const watch::WatchState& State() const override { return view_; }
  watch::CommandResult Navigate(const std::string& url) override;
  watch::CommandResult RunScriptFile(const std::string& path) override;
  watch::CommandResult StopMeasurement() override;
  watch::CommandResult ResetMeasurement() override;
  watch::CommandResult SetSmallFont(bool small) override;
  watch::CommandResult SetViewWarnings(bool on) override;
  watch::CommandResult ExportPicture(watch::View view, const std::string& path) override;
  watch::CommandResult SaveLoadDetails(const std::string& path) override;
  std::optional<watch::RequestTexts> RequestDetails(int32_t rowNumber) override;
  std::vector<uint8_t> LatestScreen() override;
  bool PrivateDisplay() const override { return privateDisplay_; }
  void SetPrivateDisplay(bool value) { privateDisplay_ = value; }

 private:
  // Copies the rows of the events (page events and requests with activity) and numbers
  // the events they come from. Under the engine lock.
  std::vector<watch::WaterfallRow> TakeRows() REQUIRES(engineLock);
  watch::PageMarks TakeMarks() const REQUIRES(engineLock);
  std::array<int32_t, watch::kCheckCount> TakePageScores() const;
  // The texts of a request's details view; under the engine lock.
  static watch::RequestTexts TakeRequestTexts(CWinInetRequest& request);
  // Message 32770: the rows of the measurement in hand.
  void Refresh();
  // The page was saved: its rows, report and details are kept for the page to show
  // after the engine's reset deletes the records. Under the engine lock.
  void KeepResults() REQUIRES(engineLock);
  // Message 32772: no rows, no result tabs, the result commands grayed.
  void ClearDisplay();
  watch::CommandResult OnLoopThread(std::function<watch::CommandResult()> command);
  void ShowMessage(const std::string& text);

  platform::IMessageLoop& loop_;
  bool dialogOpen_ = false;
  int64_t lastStatusUpdate_ = 0;
  int64_t lastRefresh_ = 0;
  std::atomic<bool> refreshPosted_{false};
  bool privateDisplay_ = false;
  watch::WatchState view_;
};
