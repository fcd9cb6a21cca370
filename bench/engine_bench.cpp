// Per-event costs of the engine: every network event of the browser passes through these.
#include <benchmark/benchmark.h>

#include "bench/bench_engine.h"
#include "platform/clock.h"

namespace {

using namespace engine_test;

void BM_AddEvent(benchmark::State& state) {
  BenchEngine bench;
  int64_t added = 0;
  for (auto _ : state) {
    bench.engine->AddEvent(std::make_unique<CWinInetRequest>(1));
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
    bench.engine->AddEvent(std::unique_ptr<CTrackedEvent>(request));
    bench.engine->openRequests.push_back(request);
  }
  bench.engine->DocumentComplete("http://example.test/", 0);
  for (auto _ : state) bench.engine->CheckPageDone();
}
BENCHMARK(BM_CheckPageDone);

}  // namespace

BENCHMARK_MAIN();
