#include "shell/application.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

#include "browser/chromium_browser.h"
#include "browser/chromium_cache.h"
#include "browser/chromium_process.h"
#include "browser/network_adapter.h"
#include "browser/x_window_system.h"
#include "base/result_codes.h"
#include "hook/hook_server.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "platform/stop_request.h"
#include "shell/last_download.h"
#include "shell/watch_dlg.h"
#include "shell/watch_server.h"

namespace {

constexpr auto kAttachTimeout = std::chrono::seconds(20);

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

int RunApplication(const ApplicationOptions& options) {
  // SIGUSR2 only wakes the signal thread; block it everywhere before threads exist.
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &wake, nullptr);

  platform::EventLoop loop;
  SignalWatcher signals(loop);
  const TestRuntimeFolder runtimeFolder;

  browser::ChromiumOptions chromiumOptions;
  chromiumOptions.profileFolder = options.profileFolder;
  chromiumOptions.runtimeFolder = runtimeFolder.path();
  // The profile holds the browser's cookies: its owner's alone, whatever the umask.
  platform::MakeDirectories(options.profileFolder, 0700);
  // The browser's sockets and name lookups reach the engine through the preload library.
  hook::HookServer hookServer([] { return static_cast<CSocketEvents*>(engine_globals::engine.load()); });
  if (!OffForBenchmark("hook")) hookServer.StartForBrowser(chromiumOptions.environment);

  // The engine pointer is what every event source tests: null until the engine is whole.
  std::unique_ptr<CWatchDlg> engine;
  std::unique_ptr<browser::NetworkAdapter> network;
  auto withEngine = [](auto&& operation) {
    if (CWatchDlg* current = engine_globals::engine.load()) operation(*current);
  };

  browser::BrowserEventHandlers handlers;
  // Browser events are applied on the protocol's reader thread, in the browser's own
  // order, so a document's navigation reaches the engine before any of its requests.
  handlers.beforeNavigate = [&](const std::string& url, int64_t ticks) {
    withEngine([&](CWatchDlg& e) {
      AtEventTime(ticks, [&] { e.BeforeNavigate(url); });
      // A measurement, or a script step, brings its own network settings (user agent,
      // blocking, headers, ...).
      if (e.active && network) {
        network->KeepAllBodies(e.checkOptimizations != 0 || e.saveEverything != 0 || !e.harFile.empty());
        network->HoldBodiesUntilLoaded();
        network->ApplySettingsForMeasurement();
      }
    });
  };
  handlers.documentComplete = [&](const std::string& url, int64_t ticks) {
    platform::Log("[Veltrane] * Document Complete (main frame) - url = %s\n", url.c_str());
    if (network) network->PageLoaded();
    withEngine([&](CWatchDlg& e) { AtEventTime(ticks, [&] { e.DocumentComplete(url, 0); }); });
  };
  handlers.navigateError = [&](const std::string& url, int32_t code, int64_t ticks) {
    if (network) network->PageLoaded();
    withEngine([&](CWatchDlg& e) { AtEventTime(ticks, [&] { e.DocumentComplete(url, code != 0 ? code : -1); }); });
  };
  handlers.statusText = [&](const std::string& text, int64_t ticks) {
    withEngine([&](CWatchDlg& e) { AtEventTime(ticks, [&] { e.StatusUpdate(text); }); });
  };
  handlers.titleChange = [&](const std::string& title, int64_t ticks) {
    withEngine([&](CWatchDlg& e) { AtEventTime(ticks, [&] { e.TitleChange(title); }); });
  };
  handlers.pageBinding = [&](const std::string& name, int64_t ticks) {
    withEngine([&](CWatchDlg& e) { AtEventTime(ticks, [&] { e.OnPageBinding(name); }); });
  };

  // Downloads are saved in a private folder of the test's own, then kept as "test2".
  const std::string downloadFolder = runtimeFolder.path().empty() ? std::string() : runtimeFolder.path() + "/downloads";
  if (!downloadFolder.empty() && !platform::EnsurePrivateDirectory(downloadFolder)) {
    platform::Log("[VeltraneExe] - Cannot make the download folder %s\n", downloadFolder.c_str());
  }
  handlers.downloadBegin = [&](const std::string&, int64_t) {
    withEngine([](CWatchDlg& e) { e.DownloadBegan(); });
  };
  handlers.downloadEnd = [&](const std::string& url, const std::string& savedFile, bool completed, int64_t) {
    if (completed) shell::KeepLastDownload(savedFile, runtimeFolder.path());
    // A cancelled download waits on the browser: not on the protocol's reader thread.
    loop.Post([withEngine, url, completed] { withEngine([&](CWatchDlg& e) { e.DownloadEnded(url, completed); }); });
  };

  browser::ChromiumProcess chromium(chromiumOptions);
  std::shared_ptr<browser::ChromiumBrowser> hostedBrowser;
  chromium.SetExitHandler([&loop](int status) {
    platform::Log("[VeltraneExe] - The browser ended (status %d)\n", status);
    loop.Post([&loop] { loop.Quit(); });
  });
  std::string error;
  bool started = chromium.Start(error, [&](browser::DevToolsPipeSession& session) {
    hostedBrowser = std::make_shared<browser::ChromiumBrowser>(session, handlers);
    hostedBrowser->SetDownloadFolder(downloadFolder);
  });
  if (!started || !hostedBrowser->Attach(kAttachTimeout, error)) {
    platform::Log("[VeltraneExe] - The browser could not be started: %s\n", error.c_str());
    fprintf(stderr, "loadprobe: the browser could not be started: %s\n", error.c_str());
    return 1;
  }

  ShellWindowSystem windows(chromium.Display(), loop);
  if (!windows.Open(error)) {
    platform::Log("[VeltraneExe] - The display could not be opened: %s\n", error.c_str());
    fprintf(stderr, "loadprobe: the display could not be opened: %s\n", error.c_str());
    return 1;
  }
  windows.SetBrowserProcess(chromium.Pid());
  if (!OffForBenchmark("paint")) {
    windows.SetPaintHandler([&](browser::WindowHandle, const browser::WindowRect& area, int64_t ticks) {
      withEngine([&](CWatchDlg& e) {
        AtEventTime(ticks, [&] { e.OnWindowPainted(area.left, area.top, area.Width(), area.Height()); });
      });
    });
  }
  browser::ChromiumCache cache(chromium.Session(), [&] { return hostedBrowser->PageSessionId(); },
                               options.profileFolder);

  engine = std::make_unique<CWatchDlg>(EngineServices{&windows, &cache}, loop);
  engine->browserProcessGroup = chromium.Pid();
  engine->browserName = hostedBrowser->ProductName();
  engine->browserVersion = hostedBrowser->ProductVersion();
  // A first view starts from an empty cache: empty it now, before any navigation, since
  // a browser event that starts the measurement comes when its request is already out.
  if (engine->cached == 0) {
    cache.ClearAllButCookies();
    engine->cacheCleared = true;
  }
  engine->OpenWatchDialog();
  engine->localPortOf = [&hookServer](int64_t socket, uint16_t& port) { return hookServer.LocalPortOf(socket, port); };
  engine->requestHeadsWanted = [&hookServer](bool wanted) { hookServer.AskForRequestHeads(wanted); };
  network = std::make_unique<browser::NetworkAdapter>(
      *engine, browser::NetworkAdapterParts{.responseBodies = !OffForBenchmark("bodies"),
                                            .bodyBuffers = !OffForBenchmark("buffers")});
  if (!OffForBenchmark("network")) network->Attach(chromium.Session(), hostedBrowser->PageSessionId());
  network->FollowMainDocument(hostedBrowser->MainDocumentDecision());
  network->WatchCache(cache);
  engine_globals::engine = engine.get();
  engine->AttachBrowser(hostedBrowser);
  if (engine->FindBrowserWindow()) hostedBrowser->SetTopWindow(engine->topWindow);
  std::unique_ptr<watch::WatchServer> watchServer;
  if (options.watch) {
    // A person's test: the page shows the browser's picture when no one can see its display.
    const char* userDisplay = getenv("DISPLAY");
    engine->SetPrivateDisplay(userDisplay == nullptr || *userDisplay == '\0');
    engine->Show();
    watchServer = std::make_unique<watch::WatchServer>(*engine);
    if (!watchServer->Start(error)) {
      fprintf(stderr, "loadprobe watch: %s\n", error.c_str());
      engine_globals::engine = nullptr;
      return 1;
    }
    printf("Watch page: %s\n", watchServer->Address().c_str());
    fflush(stdout);
    if (!options.watchUrl.empty()) {
      loop.Post([&engine, url = options.watchUrl] {
        const watch::CommandResult started = engine->Navigate(url);
        if (!started.ok) fprintf(stderr, "loadprobe watch: %s\n", started.message.c_str());
      });
    }
  } else {
    // Its completion is the hand-off of the controller's test.
    hostedBrowser->Navigate("about:blank");
  }

  loop.Run();
  // The page's calls wait on the loop: none may come once it has ended.
  if (watchServer) watchServer->Stop();

  // Teardown: results first, while the browser still answers; the browser last.
  engine->DetachBrowser(hostedBrowser);
  engine_globals::engine = nullptr;
  if (engine->active) {
    engine->pageStatus = PageStatus::kTimedOut;
    if (engine->endTime == 0) engine->endTime = platform::NowTicks();
    engine->SaveResults();
  }
  if (engine->exitWhenDone && !engine->resultWritten) {
    // Ended (by a signal, say) before a page of the test was measured.
    engine->WriteResultCode(result_code::kTimedOut);
  }
  platform::Log("[VeltraneExe] - ExitInstance\n");
  chromium.Stop();
  hookServer.Stop();
  network.reset();
  engine.reset();
  return 0;
}
