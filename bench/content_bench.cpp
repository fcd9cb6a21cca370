// Writing a page's content files and its HTTP archive for a page of 500 requests with
// 20 MB of bodies (bench/page_of_500.h): the bodies archive (deflate level 9), the HAR
// with the text bodies it carries, the not-found list and the timeline.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench/page_of_500.h"
#include "report/har.h"
#include "report/page_content.h"
#include "report/result_files.h"

namespace {

void ContentFilesAndHar(benchmark::State& state) {
  static const bench::PageOf500 page;
  const auto folder = std::filesystem::temp_directory_path() / ("loadprobe-content-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string base = (folder / "page").string();
  report::HarPage harPage;
  harPage.title = "A page of 500 requests";
  harPage.startedEpochMs = 1700000000000;
  size_t harBytes = 0;
  for (auto _ : state) {
    report::WriteBodiesArchive(base + "_bodies.zip", report::BodyArchiveEntries(page.requests, false));
    const std::string har = report::FormatHar(harPage, page.requests, 1000, 1000);
    harBytes = har.size();
    report::WriteNewFile(base + ".har", har);
    report::WriteNewFile(base + "_404.txt", report::Utf16LittleEndian(
                                                report::FormatNotFoundText("http://www.example.com/", page.requests)));
    report::WriteNewFile(base + "_devtools.json",
                         report::FormatTimelineText({*report::TimelineProgramRecord(2000, 1000, 1000.0)}));
  }
  state.counters["requests"] = static_cast<double>(page.requests.size());
  state.counters["body MB"] = static_cast<double>(page.bodyBytes) / (1 << 20);
  state.counters["archive MB"] = static_cast<double>(std::filesystem::file_size(base + "_bodies.zip")) / (1 << 20);
  state.counters["HAR MB"] = static_cast<double>(harBytes) / (1 << 20);
  std::filesystem::remove_all(folder);
}
BENCHMARK(ContentFilesAndHar)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
