#include "shell/watch_dlg.h"

#include "engine/store_names.h"
#include "platform/clock.h"
#include "platform/registry.h"

namespace {
constexpr int64_t kThreadWindowPingMs = 51;
}  // namespace

CWatchDlg::CWatchDlg(const EngineServices& services, platform::IMessageLoop& loop)
    : CTestState(services), loop_(loop) {
  Reset();
}

CWatchDlg::~CWatchDlg() {
  // Its runner posts to this dialog: it ends first.
  StopXmlRunner();
  StopTimers();
}

void CWatchDlg::Reset() {
  CTestState::Reset();
  StopTimers();
}

void CWatchDlg::AddEvent(std::unique_ptr<CTrackedEvent> event) {
  CTestState::AddEvent(std::move(event));
  RefreshDisplay(false);
}

void CWatchDlg::PositionBrowserWindow(int width, int height) {
  int32_t left = 0, top = 0;
  if (width == 0 || height == 0) {
    auto key = platform::RegistryKey::Open(platform::RegRoot::CurrentUser, store::kHandOffKey);
    if (key) {
      uint32_t value = 0;
      if (key->ReadDword("Window Left", value)) left = static_cast<int32_t>(value);
      if (key->ReadDword("Window Top", value)) top = static_cast<int32_t>(value);
      if (key->ReadDword("Window Width", value)) width = static_cast<int32_t>(value);
      if (key->ReadDword("Window Height", value)) height = static_cast<int32_t>(value);
      for (const char* name : {"Window Left", "Window Top", "Window Width", "Window Height"}) {
        key->DeleteValue(name);
      }
    }
    if (width == 0 || height == 0) return;
  }
  if (services.windows == nullptr || !services.windows->IsLiveWindow(topWindow)) return;
  services.windows->PlaceWindow(topWindow, left, top, width, height);
}

void CWatchDlg::StopTimers() {
  EngineGuard lock(engineLock);
  loop_.StopTimer(kPageCheckTimer);
  loop_.StopTimer(kHandOffTimer);
}

void CWatchDlg::StartTimer(uint32_t id, uint32_t intervalMs) {
  loop_.StartTimer(id, intervalMs, [this, id] { OnTimer(id); });
}

void CWatchDlg::OnTimer(uint32_t id) {
  switch (id) {
    case kPageCheckTimer:
      CheckReadyState();
      CheckPageDone();
      break;
    case kHandOffTimer:
      loop_.StopTimer(kHandOffTimer);
      OnHandOffTimer();
      break;
    case kTestWatchdogTimer:
      loop_.StopTimer(kTestWatchdogTimer);
      OnTestWatchdog();
      break;
    case kScriptSleepTimer:
      loop_.StopTimer(kScriptSleepTimer);
      ExecuteScript(false);
      break;
    default:
      break;
  }
}

void CWatchDlg::OpenWatchDialog() {
  EngineGuard lock(engineLock);
  dialogOpen_ = true;
}

void CWatchDlg::UpdateStatus(uint32_t minIntervalMs) {
  if (!interactive) return;
  EngineGuard lock(engineLock);
  int64_t now = platform::NowTicks();
  if (lastStatusUpdate_ != 0 && now - lastStatusUpdate_ < static_cast<int64_t>(minIntervalMs) * ticksPerMs) return;
  lastStatusUpdate_ = now;
}

void CWatchDlg::RefreshDisplay(bool) {}

void CWatchDlg::PingThreadWindows() {
  EngineGuard lock(engineLock);
  int64_t now = platform::NowTicks();
  if (lastThreadWindowPing != 0 && now - lastThreadWindowPing < kThreadWindowPingMs * ticksPerMs) return;
  for (auto& [threadId, window] : threadWindows) window->Post(kThreadWindowCheck);
  lastThreadWindowPing = now;
}

bool CWatchDlg::SaveWaterfall(uint32_t, const std::string&) { return false; }

void CWatchDlg::ShowResultTabs() {}

void CWatchDlg::PostToDialog(uint32_t message) {
  loop_.Post([this, message] {
    if (message == kXmlStepMessage) OnXmlStepMessage();
  });
}
