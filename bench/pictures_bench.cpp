// The cost of the pictures of a page load: the progress-frame pass over 100 captures of
// 1024 x 768 (shrink, compare, histogram), the filmstrip, and one periodic capture of a
// 1024 x 768 window read from a private X display (as the sampler takes it).
//   pictures_bench            (the capture needs Xvfb, like the end-to-end tests)
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "browser/x_display.h"
#include "browser/x_window_system.h"
#include "platform/message_loop.h"
#include "report/filmstrip.h"
#include "report/progress_frames.h"
#include "tests/engine/engine_fakes.h"

namespace {

constexpr int64_t kMs = 1'000'000;

// A page coming into view: text-like stripes that grow down the window, 10 per second.
std::vector<CapturedImage> PageLoadCaptures(int count) {
  std::vector<CapturedImage> captures;
  for (int i = 0; i < count; ++i) {
    auto image = std::make_shared<platform::Image>(1024, 768);
    image->Fill({255, 255, 255});
    const int paintedRows = 768 * (i + 1) / count;
    for (int fromTop = 0; fromTop < paintedRows; ++fromTop) {
      if (fromTop % 20 >= 14) continue;
      uint8_t* row = image->Row(767 - fromTop);
      for (int x = 40; x < 984; ++x)
        row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = static_cast<uint8_t>((x * 7 + fromTop) % 200);
    }
    captures.push_back(CapturedImage{std::move(image), (i + 1) * 100 * kMs, kCaptureProgress});
  }
  return captures;
}

void BM_ProgressFramePass100Captures(benchmark::State& state) {
  const std::vector<CapturedImage> captures = PageLoadCaptures(100);
  for (auto _ : state) {
    report::ProgressFrames frames = report::MakeProgressFrames(captures, 0, kMs);
    benchmark::DoNotOptimize(frames.visuallyCompleteMs);
  }
}
BENCHMARK(BM_ProgressFramePass100Captures)->Unit(benchmark::kMillisecond);

void BM_Filmstrip40Frames(benchmark::State& state) {
  const report::ProgressFrames frames = report::MakeProgressFrames(PageLoadCaptures(40), 0, kMs);
  for (auto _ : state) benchmark::DoNotOptimize(report::DrawFilmstrip(frames.frames).width());
}
BENCHMARK(BM_Filmstrip40Frames)->Unit(benchmark::kMillisecond);

// The screen of a private display the size of the browser's window.
void BM_PeriodicCapture1024x768(benchmark::State& state) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("loadprobe-pictures-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  browser::PrivateXServer server(folder.string(), "1024x768x24");
  std::string error;
  if (!server.Start(error)) {
    state.SkipWithError(("no display: " + error).c_str());
    return;
  }
  engine_test::ManualLoop loop;
  browser::XWindowSystem windows(server.Endpoint(), loop);
  if (!windows.Open(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  Display* display = XOpenDisplay(server.Endpoint().name.c_str());
  const browser::WindowHandle root = DefaultRootWindow(display);
  platform::Image image;
  for (auto _ : state) benchmark::DoNotOptimize(windows.Capture(root, image));
  state.counters["width"] = image.width();
  XCloseDisplay(display);
  server.Stop();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_PeriodicCapture1024x768)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
