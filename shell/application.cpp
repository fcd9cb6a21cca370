#include "shell/application.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

#include "base/result_codes.h"
#include "base/store_names.h"
#include "browser/chromium_browser.h"
#include "browser/chromium_cache.h"
#include "browser/chromium_process.h"
#include "browser/network_adapter.h"
#include "browser/x_window_system.h"
#include "hook/hook_server.h"
#include "link/profiles.h"
#include "link/test_network.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "platform/stop_request.h"
#include "shell/last_download.h"
#include "shell/test_program.h"
#include "shell/watch_dlg.h"
#include "shell/watch_server.h"

namespace {

constexpr auto kAttachTimeout = std::chrono::seconds(20);
// What the watchdog allows before the test is taken: "about:blank" and the browser's
// settling, on a busy machine.
constexpr int32_t kHandOffSeconds = 15;

// TERM, INT and HUP end the test (SignalWatcher); SIGUSR2 only wakes the signal thread.
void BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR2}) sigaddset(&signals, signal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// A controller's test uses the display named by $DISPLAY only when LOADPROBE_USE_DISPLAY
// is "1"; otherwise it starts a private one.
bool UseInheritedDisplay() {
  const char* wanted = getenv("LOADPROBE_USE_DISPLAY");
  return wanted != nullptr && std::string_view(wanted) == "1";
}

// A program started before its test (LOADPROBE_WAIT_FOR_TEST=1) waits on its settled empty
// page until "url" is in the store, instead of staying idle without one.
bool WaitForTest() {
  const char* wanted = getenv(kWaitForTestVariable);
  return wanted != nullptr && std::string_view(wanted) == "1";
}

// Whether the controller handed a test over, as the value store stood when the program
// started: from then on the test is owed a result.
struct HandOffAtStart {
  bool testHandedOver = false;
  HandOffBounds bounds;
};

HandOffAtStart ReadHandOffAtStart(bool watch) {
  if (watch) return {};
  auto key = platform::RegistryKey::Open(platform::RegRoot::CurrentUser, store::kHandOffKey);
  return {key && key->ReadValue(store::kUrlValue).has_value(), ReadHandOffBounds()};
}

// The result of a handed-over test that ended before the engine took it or measured a page
// of it. The test is over: its URL is not left for the next start.
void WriteUnmeasuredResult(int32_t code) {
  platform::Log("[VeltraneExe] - The test ended without a measurement, result %d\n", code);
  auto key = platform::RegistryKey::Create(platform::RegRoot::CurrentUser, store::kHandOffKey);
  if (!key || !key->WriteDword(store::kResultValue, static_cast<uint32_t>(code))) {
    platform::Log("[VeltraneExe] - Result %d could not be written to the value store\n", code);
    return;
  }
  key->DeleteValue(store::kUrlValue);
  key->DeleteValue(store::kFileDownloadValue);
}

// Closing the main window ends the program: here that is the end of the loop.
class ShellWindowSystem : public browser::XWindowSystem {
 public:
  ShellWindowSystem(const browser::XDisplayEndpoint& display, platform::EventLoop& loop)
      : XWindowSystem(display, loop), loop_(loop) {}
  void PostClose(browser::WindowHandle) override {
    loop_.Post([this] { loop_.Quit(); });
  }

 private:
  platform::EventLoop& loop_;
};

// SIGTERM and SIGINT end the test as closing the window would: results are saved first.
class SignalWatcher {
 public:
  explicit SignalWatcher(platform::EventLoop& loop) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGHUP);
    sigaddset(&signals_, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    thread_ = std::thread([this, &loop] {
      int received = 0;
      while (sigwait(&signals_, &received) == 0) {
        if (received == SIGUSR2) return;  // our own wake-up at the end
        platform::Log("[VeltraneExe] - Signal %d, closing\n", received);
        platform::RequestStop();
        loop.Post([&loop] { loop.Quit(); });
      }
    });
  }
  ~SignalWatcher() {
    pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
  }

 private:
  sigset_t signals_;
  std::thread thread_;
};

// The folder of one test's display authority, browser and display logs: the one named by
// $LOADPROBE_RUNTIME_DIR, else a folder of this process's own under the runtime folder
// (so that two tests never touch each other's files), removed when the test ends.
class TestRuntimeFolder {
 public:
  TestRuntimeFolder() {
    if (const char* given = getenv("LOADPROBE_RUNTIME_DIR"); given != nullptr && *given != '\0') {
      path_ = platform::RuntimeDirectory();
      return;
    }
    const std::string shared = platform::RuntimeDirectory();
    if (shared.empty()) return;
    path_ = shared + "/test-" + std::to_string(getpid());
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);  // left by an earlier process of this number
    if (mkdir(path_.c_str(), 0700) != 0) {
      platform::Log("[VeltraneExe] - Cannot make the test's folder %s: %s\n", path_.c_str(), strerror(errno));
      path_ = shared;
      return;
    }
    owned_ = true;
  }
  ~TestRuntimeFolder() {
    std::error_code ignored;
    if (owned_) std::filesystem::remove_all(path_, ignored);
  }
  TestRuntimeFolder(const TestRuntimeFolder&) = delete;
  TestRuntimeFolder& operator=(const TestRuntimeFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool owned_ = false;
};

// Parts of the measurement a benchmark turns off to weigh what each costs: a comma list
// in LOADPROBE_BENCH_OFF of "hook" (no preload library), "network" (no network domain),
// "buffers" (the browser keeps no bodies), "bodies" (none fetched), "paint" (paints not
// followed). The records are then incomplete: never for a real test.
bool OffForBenchmark(std::string_view part) {
  const char* list = getenv("LOADPROBE_BENCH_OFF");
  for (std::string_view rest = list != nullptr ? list : ""; !rest.empty();) {
    const size_t comma = rest.find(',');
    if (rest.substr(0, comma) == part) return true;
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
  }
  return false;
}

// Runs an engine operation at the instant the browser stamped its event.
template <typename Operation>
void AtEventTime(int64_t ticks, Operation&& operation) {
  platform::ScopedEventTime pinned(ticks);
  operation();
}

}  // namespace

std::string DefaultProfileFolder() {
  if (const char* folder = getenv("LOADPROBE_PROFILE_DIR"); folder != nullptr && *folder != '\0') return folder;
  return (std::filesystem::path(platform::RegistryDirectory()) / "profile").string();
}

namespace {

// One run of the program: the browser, the engine that measures it, and their order of
// start and end.
class Application {
 public:
  explicit Application(const ApplicationOptions& options)
      : options_(options), signals_(loop_), handOff_(ReadHandOffAtStart(options.watch)) {}

  int Run() {
    if (!StartBrowser()) return EndWithoutBrowser();
    if (platform::StopRequested()) return EndBeforeEngine();
    if (!CreateEngine()) return 1;
    if (!StartWatchOrHandOff()) return 1;
    loop_.Run();
    // The page's calls wait on the loop: none may come once it has ended.
    if (watchServer_) watchServer_->Stop();
    TearDown();
    return 0;
  }

 private:
  // The browser's events, passed to the engine once it is whole.
  template <typename Operation>
  void WithEngine(Operation&& operation) {
    if (CWatchDlg* current = engine_globals::engine.load()) operation(*current);
  }

  browser::BrowserEventHandlers BrowserHandlers() {
    browser::BrowserEventHandlers handlers;
    // Browser events are applied on the protocol's reader thread, in the browser's own
    // order, so a document's navigation reaches the engine before any of its requests.
    handlers.beforeNavigate = [this](const std::string& url, int64_t ticks) {
      WithEngine([&](CWatchDlg& e) {
        AtEventTime(ticks, [&] { e.BeforeNavigate(url); });
        // A measurement, or a script step, brings its own network settings (user agent,
        // blocking, headers, ...).
        if (e.active && network_) {
          network_->KeepAllBodies(e.checkOptimizations || e.saveEverything || !e.harFile.empty());
          network_->HoldBodiesUntilLoaded();
          network_->ApplySettingsForMeasurement();
        }
      });
    };
    handlers.documentComplete = [this](const std::string& url, int64_t ticks) {
      platform::Log("[Veltrane] * Document Complete (main frame) - url = %s\n", url.c_str());
      if (network_) network_->PageLoaded();
      WithEngine([&](CWatchDlg& e) { AtEventTime(ticks, [&] { e.DocumentComplete(url, 0); }); });
    };
    handlers.navigateError = [this](const std::string& url, int32_t code, int64_t ticks) {
      if (network_) network_->PageLoaded();
      WithEngine([&](CWatchDlg& e) { AtEventTime(ticks, [&] { e.DocumentComplete(url, code != 0 ? code : -1); }); });
    };
    handlers.statusText = [this](const std::string& text, int64_t ticks) {
      WithEngine([&](CWatchDlg& e) { AtEventTime(ticks, [&] { e.StatusUpdate(text); }); });
    };
    handlers.titleChange = [this](const std::string& title, int64_t ticks) {
      WithEngine([&](CWatchDlg& e) { AtEventTime(ticks, [&] { e.TitleChange(title); }); });
    };
    handlers.pageBinding = [this](const std::string& name, int64_t ticks) {
      WithEngine([&](CWatchDlg& e) { AtEventTime(ticks, [&] { e.OnPageBinding(name); }); });
    };
    handlers.downloadBegin = [this](const std::string&, int64_t) {
      WithEngine([](CWatchDlg& e) { e.DownloadBegan(); });
    };
    handlers.downloadEnd = [this](const std::string& url, const std::string& savedFile, bool completed, int64_t) {
      if (completed) shell::KeepLastDownload(savedFile, runtimeFolder_.path());
      // A cancelled download waits on the browser: not on the protocol's reader thread.
      loop_.Post([this, url, completed] { WithEngine([&](CWatchDlg& e) { e.DownloadEnded(url, completed); }); });
    };
    return handlers;
  }

  // The display and the browser, attached; false with `error_` saying why not.
  bool StartBrowser() {
    browser::ChromiumOptions chromiumOptions;
    chromiumOptions.profileFolder = options_.profileFolder;
    chromiumOptions.runtimeFolder = runtimeFolder_.path();
    if (auto configuration = platform::RegistryKey::Open(platform::RegRoot::CurrentUser, store::kConfigurationKey)) {
      configuration->ReadString(store::kTrustedAuthoritiesValue, PATH_MAX, chromiumOptions.trustedAuthorities);
      uint32_t allowHttp3 = 0;
      chromiumOptions.allowHttp3 = configuration->ReadDword(store::kAllowHttp3Value, allowHttp3) && allowHttp3 != 0;
    }
    // A controller's test is measured on a display of its own: one inherited from the
    // controller's environment may be gone, or shared with others.
    chromiumOptions.privateDisplay = !options_.watch && !UseInheritedDisplay();
    // The profile holds the browser's cookies: its owner's alone, whatever the umask.
    platform::MakeDirectories(options_.profileFolder, 0700);
    if (!PrepareLink(chromiumOptions)) return false;
    // The browser's sockets and name lookups reach the engine through the preload library,
    // listened for in the link's namespace when the browser runs there.
    if (!OffForBenchmark("hook")) {
      hookServer_.StartForBrowser(chromiumOptions.environment, testNetwork_ ? testNetwork_->NamespaceFd() : -1);
    }

    // Downloads are saved in a private folder of the test's own, then kept as "test2".
    if (!runtimeFolder_.path().empty()) downloadFolder_ = runtimeFolder_.path() + "/downloads";
    if (!downloadFolder_.empty() && !platform::EnsurePrivateDirectory(downloadFolder_)) {
      platform::Log("[VeltraneExe] - Cannot make the download folder %s\n", downloadFolder_.c_str());
    }
    handlers_ = BrowserHandlers();

    chromium_ = std::make_unique<browser::ChromiumProcess>(chromiumOptions);
    chromium_->SetExitHandler([this](int status) {
      platform::Log("[VeltraneExe] - The browser ended (status %d)\n", status);
      loop_.Post([this] { loop_.Quit(); });
    });
    const bool started = chromium_->Start(error_, [&](browser::DevToolsPipeSession& session) {
      hostedBrowser_ = std::make_shared<browser::ChromiumBrowser>(session, handlers_);
      hostedBrowser_->SetDownloadFolder(downloadFolder_);
    });
    if (!started || !hostedBrowser_->Attach(kAttachTimeout, error_)) return false;
    windows_ = std::make_unique<ShellWindowSystem>(chromium_->Display(), loop_);
    if (!windows_->Open(error_)) {
      error_ = "the display could not be opened: " + error_;
      return false;
    }
    return true;
  }

  // The link the test asked for ("Connectivity" and its figures), made before the browser
  // starts in it; false with `error_` saying why. A link that cannot be made ends the test
  // unmeasured: it is never measured at another speed than it asked for.
  bool PrepareLink(browser::ChromiumOptions& chromiumOptions) {
    connectivity::LinkChoice choice;
    std::string error;
    if (auto configuration = platform::RegistryKey::Open(platform::RegRoot::CurrentUser, store::kConfigurationKey)) {
      std::optional<connectivity::LinkChoice> read = connectivity::ReadLinkChoice(*configuration, error);
      if (!read) {
        error_ = "the connectivity cannot be used: " + error;
        return false;
      }
      choice = std::move(*read);
    }
    std::optional<connectivity::LinkProfile> profile = connectivity::ResolveProfile(choice, error);
    if (!profile) {
      error_ = "the connectivity cannot be used: " + error;
      return false;
    }
    linkProfile_ = *profile;
    if (!profile->Shaped() || profile->engine == connectivity::ShapingEngine::kBrowser) return true;
    testNetwork_ = connectivity::TestNetwork::Create(*profile, error);
    if (!testNetwork_) {
      error_ = "the link " + profile->Description() + " could not be made: " + error;
      return false;
    }
    chromiumOptions.networkNamespaceFd = testNetwork_->NamespaceFd();
    return true;
  }

  // Whatever kept the browser from starting is logged, and a handed-over test gets its
  // result: the controller would otherwise wait for one that never comes.
  int EndWithoutBrowser() {
    platform::Log("[VeltraneExe] - The browser could not be started: %s\n", error_.c_str());
    fprintf(stderr, "loadprobe: the browser could not be started: %s\n", error_.c_str());
    StopBrowser();
    if (handOff_.testHandedOver) {
      WriteUnmeasuredResult(platform::StopRequested() ? result_code::kTimedOut : result_code::kBrowserNotStarted);
    }
    return 1;
  }

  // Stopped (by a signal) while the browser started: the test ends before it was taken.
  int EndBeforeEngine() {
    platform::Log("[VeltraneExe] - Stopped while the browser started\n");
    StopBrowser();
    if (handOff_.testHandedOver) WriteUnmeasuredResult(result_code::kTimedOut);
    platform::Log("[VeltraneExe] - ExitInstance\n");
    return 0;
  }

  bool CreateEngine() {
    windows_->SetBrowserProcess(chromium_->Pid());
    if (!OffForBenchmark("paint")) {
      windows_->SetPaintHandler([this](browser::WindowHandle, const browser::WindowRect& area, int64_t ticks) {
        WithEngine([&](CWatchDlg& e) {
          AtEventTime(ticks, [&] { e.OnWindowPainted(area.left, area.top, area.Width(), area.Height()); });
        });
      });
    }
    cache_ = std::make_unique<browser::ChromiumCache>(
        chromium_->Session(), [this] { return hostedBrowser_->PageSessionId(); }, options_.profileFolder);

    engine_ = std::make_unique<CWatchDlg>(EngineServices{windows_.get(), cache_.get()}, loop_);
    engine_->browserProcessGroup = chromium_->Pid();
    engine_->browserName = hostedBrowser_->ProductName();
    engine_->browserVersion = hostedBrowser_->ProductVersion();
    engine_->linkProfile = linkProfile_;
    if (handOff_.testHandedOver) {
      // The test is bounded from now on by what the store held at the start, even when
      // the store is emptied or broken before the test is taken.
      BoundHandedOverTest(handOff_.bounds);
    } else if (!options_.watch && WaitForTest()) {
      engine_->awaitHandOff = true;
      engine_->handOffArrived = [this] {
        engine_->ReadRunAndView();
        BoundHandedOverTest(ReadHandOffBounds());
        ClearCacheForFirstView();
      };
    }
    // A program waiting for its test learns only with the test which view it measures.
    if (!engine_->awaitHandOff) ClearCacheForFirstView();
    engine_->OpenWatchDialog();
    engine_->localPortOf = [this](int64_t socket, uint16_t& port) { return hookServer_.LocalPortOf(socket, port); };
    engine_->requestHeadsWanted = [this](bool wanted) { hookServer_.AskForRequestHeads(wanted); };
    network_ = std::make_unique<browser::NetworkAdapter>(
        *engine_, browser::NetworkAdapterParts{.responseBodies = !OffForBenchmark("bodies"),
                                               .bodyBuffers = !OffForBenchmark("buffers")});
    if (!OffForBenchmark("network")) network_->Attach(chromium_->Session(), hostedBrowser_->PageSessionId());
    if (linkProfile_.Shaped() && linkProfile_.engine == connectivity::ShapingEngine::kBrowser) {
      network_->EmulateLink(linkProfile_.downKbps, linkProfile_.upKbps, linkProfile_.rttMs, linkProfile_.lossPercent);
      platform::Log("[VeltraneExe] - The browser emulates the link %s\n", linkProfile_.Description().c_str());
    }
    network_->FollowMainDocument(hostedBrowser_->MainDocumentDecision());
    network_->WatchCache(*cache_);
    engine_globals::engine = engine_.get();
    engine_->AttachBrowser(hostedBrowser_);
    if (engine_->FindBrowserWindow()) hostedBrowser_->SetTopWindow(engine_->topWindow);
    return true;
  }

  // From now on the test owes a result within its bounds, and the program ends with it.
  void BoundHandedOverTest(const HandOffBounds& bounds) {
    engine_->ApplyHandOffBounds(bounds);
    engine_->exitWhenDone = true;
    engine_->ArmTestWatchdog(kHandOffSeconds);
  }

  // A first view starts from an empty cache: empty it now, before any navigation, since
  // a browser event that starts the measurement comes when its request is already out.
  void ClearCacheForFirstView() {
    if (!engine_->cached && !engine_->cacheCleared) {
      cache_->ClearAllButCookies();
      engine_->cacheCleared = true;
    }
  }

  bool StartWatchOrHandOff() {
    if (!options_.watch) {
      // Its completion is the hand-off of the controller's test.
      hostedBrowser_->Navigate("about:blank");
      return true;
    }
    // A person's test: the page shows the browser's picture when no one can see its display.
    const char* userDisplay = getenv("DISPLAY");
    engine_->SetPrivateDisplay(userDisplay == nullptr || *userDisplay == '\0');
    engine_->Show();
    watchServer_ = std::make_unique<watch::WatchServer>(*engine_);
    if (!watchServer_->Start(error_)) {
      fprintf(stderr, "loadprobe watch: %s\n", error_.c_str());
      engine_globals::engine = nullptr;
      return false;
    }
    printf("Watch page: %s\n", watchServer_->Address().c_str());
    fflush(stdout);
    if (!options_.watchUrl.empty()) {
      loop_.Post([this, url = options_.watchUrl] {
        const watch::CommandResult started = engine_->Navigate(url);
        if (!started.ok) fprintf(stderr, "loadprobe watch: %s\n", started.message.c_str());
      });
    }
    return true;
  }

  // Results first, while the browser still answers; the browser last.
  void TearDown() {
    engine_->DetachBrowser(hostedBrowser_);
    engine_globals::engine = nullptr;
    if (engine_->active) {
      engine_->pageStatus = PageStatus::kTimedOut;
      if (engine_->endTime == 0) engine_->endTime = platform::NowTicks();
      engine_->SaveResults();
    }
    if ((handOff_.testHandedOver || engine_->exitWhenDone) && !engine_->resultWritten) {
      // Ended (by a signal, say) before a page of the test was measured.
      WriteUnmeasuredResult(result_code::kTimedOut);
    }
    platform::Log("[VeltraneExe] - ExitInstance\n");
    StopBrowser();
    // The browser's reader thread and the paint thread call into both: they end first.
    if (windows_) windows_->StopPaintEvents();
    network_.reset();
    engine_.reset();
  }

  void StopBrowser() {
    if (chromium_) chromium_->Stop();
    hookServer_.Stop();
    if (testNetwork_) {
      testNetwork_->Stop();
      const connectivity::DirectionCounts down = testNetwork_->DownCounts();
      const connectivity::DirectionCounts up = testNetwork_->UpCounts();
      platform::Log(
          "[VeltraneExe] - Link: down %llu packets (%llu lost, %llu dropped by the queue), up %llu (%llu lost, "
          "%llu dropped by the queue)\n",
          static_cast<unsigned long long>(down.packetsIn), static_cast<unsigned long long>(down.lost),
          static_cast<unsigned long long>(down.queueDrops), static_cast<unsigned long long>(up.packetsIn),
          static_cast<unsigned long long>(up.lost), static_cast<unsigned long long>(up.queueDrops));
      testNetwork_.reset();
    }
  }

  const ApplicationOptions& options_;
  platform::EventLoop loop_;
  SignalWatcher signals_;
  const HandOffAtStart handOff_;
  const TestRuntimeFolder runtimeFolder_;
  std::string downloadFolder_;
  std::string error_;
  // The engine pointer is what every event source tests: null until the engine is whole.
  hook::HookServer hookServer_{[] { return static_cast<CSocketEvents*>(engine_globals::engine.load()); }};
  connectivity::LinkProfile linkProfile_;
  // The shaped link's namespace and emulator: gone after the browser, which runs in it.
  std::unique_ptr<connectivity::TestNetwork> testNetwork_;
  browser::BrowserEventHandlers handlers_;
  std::unique_ptr<browser::ChromiumProcess> chromium_;
  std::shared_ptr<browser::ChromiumBrowser> hostedBrowser_;
  std::unique_ptr<ShellWindowSystem> windows_;
  std::unique_ptr<browser::ChromiumCache> cache_;
  std::unique_ptr<CWatchDlg> engine_;
  std::unique_ptr<browser::NetworkAdapter> network_;
  std::unique_ptr<watch::WatchServer> watchServer_;
};

}  // namespace

int RunApplication(const ApplicationOptions& options) {
  // Before any thread exists: a stop signal, whenever it comes, is taken by the signal
  // thread and ends the test with a result; SIGUSR2 only wakes that thread.
  BlockStopSignals();
  Application application(options);
  return application.Run();
}
