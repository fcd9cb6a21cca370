// All optimisation checks, custom rules and the Page Speed analysis on a page of 500
// requests with 20 MB of bodies (bench/page_of_500.h).
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/page_of_500.h"
#include "report/optimization_checks.h"

namespace {

void AllChecks(benchmark::State& state) {
  static const bench::PageOf500 page;
  static const std::vector<CustomRule> rules = {{"jquery", "javascript", "jquery[.-]\\d"},
                                                {"cards", "html", "<div class=\"card\">"}};
  report::CdnHostList cdnHosts;
  cdnHosts.Add("static1.example.net", "Akamai");
  report::CheckSettings settings;
  settings.startRenderTime = 120000;
  settings.cdnHosts = &cdnHosts;
  settings.customRules = &rules;
  settings.runPageSpeed = true;
  settings.startTime = 1000;
  settings.documentCompleteTime = 400000;
  settings.ticksPerMs = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    for (CWinInetRequest* request : page.requests) request->customRuleMatches.clear();
    state.ResumeTiming();
    benchmark::DoNotOptimize(report::RunOptimizationChecks(page.requests, settings));
  }
  state.counters["requests"] = static_cast<double>(page.requests.size());
  state.counters["body MB"] = static_cast<double>(page.bodyBytes) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.bodyBytes));
}
// Wall time: the image estimates run on every core.
BENCHMARK(AllChecks)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
