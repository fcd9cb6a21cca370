// Per-event costs of the engine: every network event of the browser passes through these.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "shell/watch_dlg.h"
#include "tests/engine/engine_fakes.h"

namespace {

using namespace engine_test;

struct BenchEngine {
  BenchEngine() {
    static const std::string storeDir = [] {
      auto dir = std::filesystem::temp_directory_path() / ("loadprobe-bench-" + std::to_string(getpid()));
      std::filesystem::create_directories(dir);
      setenv("LOADPROBE_REGISTRY_DIR", dir.c_str(), 1);
      setenv("LOADPROBE_RUNTIME_DIR", dir.c_str(), 1);
      return dir.string();
    }();
    platform::SetLogSinkForTesting([](std::string_view) {});
    platform::RegistryKey::Create(platform::RegRoot::CurrentUser, "Software\\Talvorline\\QRM");
    engine = std::make_unique<CWatchDlg>(EngineServices{&windows, &cache}, loop);
    engine->AttachBrowser(browser);
    engine->available = 1;
    engine->BeforeNavigate("http://example.test/");
  }
  ~BenchEngine() { platform::SetLogSinkForTesting(nullptr); }

  ManualLoop loop;
  FakeWindows windows;
  FakeCache cache;
  std::shared_ptr<FakeBrowser> browser = std::make_shared<FakeBrowser>();
  std::unique_ptr<CWatchDlg> engine;
};

void BM_AddEvent(benchmark::State& state) {
  BenchEngine bench;
  int64_t added = 0;
  for (auto _ : state) {
    bench.engine->AddEvent(new CWinInetRequest(1));
    // Keep the list at a page's size so the figure is per event, not per growing list.
    if (++added % 1000 == 0) {
      state.PauseTiming();
      std::lock_guard lock(bench.engine->engineLock);
      bench.engine->events.clear();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_AddEvent);

void BM_PingThreadWindowsThrottled(benchmark::State& state) {
  BenchEngine bench;
  bench.engine->PingThreadWindows();
  for (auto _ : state) bench.engine->PingThreadWindows();
}
BENCHMARK(BM_PingThreadWindowsThrottled);

void BM_CheckPageDone(benchmark::State& state) {
  BenchEngine bench;
  // A page of 100 requests, half still open: the check counts them every time.
  for (int i = 0; i < 100; ++i) {
    auto* request = new CWinInetRequest(1);
    request->activitySeen = true;
    if (i % 2 == 0) request->end = platform::NowTicks();
    bench.engine->AddEvent(request);
    bench.engine->openRequests.push_back(request);
  }
  bench.engine->DocumentComplete("http://example.test/", 0);
  for (auto _ : state) bench.engine->CheckPageDone();
}
BENCHMARK(BM_CheckPageDone);

}  // namespace

BENCHMARK_MAIN();
