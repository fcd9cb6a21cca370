// The program around a real browser, end to end: start-up until the engine takes the
// controller's test on "about:blank", the load time it reports against the load time the
// same Chromium reports for itself when nothing instruments it, and the program's own peak
// memory on a page of 100 requests.
//
//   host_bench [rounds]     (default 7; needs Xvfb and Chromium, like the end-to-end tests)
//   host_bench video [rounds]
//   host_bench figures [rounds]
//
// Rounds alternate a loadprobe run and a plain browser run of the same page; figures are
// medians. Targets: start-up <= 1500 ms, overhead <= 3 %, peak memory < 100 MB.
// With "video", rounds alternate loadprobe runs with everything saved, with and without
// "Capture Video", on a page that paints for 1.5 s: what video capture costs the load time.
// With "figures" (default 15 rounds), rounds alternate a loadprobe run and a plain browser
// run, both navigating once the browser is quiet, of a page of a few requests whose
// document the server holds back kServerDelayMs: the load times' medians (target: within
// 5 %), and loadprobe's first byte in every round (target: within [D, D + 20 ms)).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser/chromium_process.h"
#include "engine/browser_events.h"
#include "platform/registry.h"
#include "platform/system_figures.h"
#include "test_site.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using loadprobe::test_site::TestSite;
using browser::Json;

constexpr char kConfigurationKey[] = "Software\\Talvorline\\QRM";
constexpr char kHandOffKey[] = "SOFTWARE\\Talvor\\Orbisk";
// 95 images, 2 scripts, 2 style sheets and the page: 100 requests, each 50 ms at the server.
constexpr char kPage[] = "/page?images=95&scripts=2&css=2&delay=50&self_report=1";
constexpr auto kRunBound = std::chrono::seconds(90);
constexpr long kServerDelayMs = 300;

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The browser's own load time for the page of `version`, from the report it sends back.
std::optional<double> SelfReportedLoadMs(const TestSite& site, const std::string& version) {
  std::optional<double> reported;
  bool pageSeen = false;
  for (const auto& request : site.Requests()) {
    if (request.target.find("v=" + version) != std::string::npos) pageSeen = true;
    const size_t at = request.target.find("self_load_ms=");
    if (pageSeen && at != std::string::npos) reported = std::atof(request.target.c_str() + at + 13);
  }
  return reported;
}

long PeakResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

std::string Column(const fs::path& recordFile, const std::string& name) {
  std::ifstream in(recordFile);
  std::string header, values;
  if (!std::getline(in, header) || !std::getline(in, values)) return {};
  std::stringstream names(header), fields(values);
  std::string column, field;
  while (std::getline(names, column, '\t') && std::getline(fields, field, '\t')) {
    if (!column.empty() && column.back() == '\r') column.pop_back();
    if (column == name) return field;
  }
  return {};
}

// Waits until the group is quiet by the program's own rule for its hand-off.
void WaitUntilQuiet(pid_t group) {
  const Clock::time_point start = Clock::now();
  std::vector<std::pair<Clock::time_point, uint64_t>> readings;
  while (Clock::now() - start < CBrowserEvents::kSettleLimit) {
    const Clock::time_point now = Clock::now();
    const uint64_t cpuNs = platform::ProcessGroupCpuNs(group);
    readings.emplace_back(now, cpuNs);
    for (auto reading = readings.rbegin(); reading != readings.rend(); ++reading) {
      if (now - reading->first < CBrowserEvents::kSettleWindow) continue;
      if (cpuNs - reading->second <= static_cast<uint64_t>(CBrowserEvents::kSettledCpu.count())) return;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

struct ProgramRun {
  double startupMs = 0;   // spawn until the hand-off value was taken
  double loadTimeMs = 0;  // the page record's load time
  double firstByteMs = 0;
  long peakKb = 0;        // the program's own peak resident memory
};

class Bench {
 public:
  explicit Bench(fs::path root) : root_(std::move(root)) {
    fs::remove_all(root_);
    for (const char* folder : {"store", "runtime", "profile", "plain-profile", "display"}) {
      fs::create_directories(root_ / folder);
    }
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    fs::permissions(root_ / "display", fs::perms::owner_all);
    setenv("LOADPROBE_REGISTRY_DIR", (root_ / "store").c_str(), 1);
    setenv("LOADPROBE_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
    setenv("LOADPROBE_PROFILE_DIR", (root_ / "profile").c_str(), 1);
    unsetenv("DISPLAY");
    // Records with their column names, so the load time is found by name.
    platform::RegistryKey::Create(platform::RegRoot::LocalMachine, kHandOffKey)->WriteDword("Include Header", 1);
  }
  ~Bench() { fs::remove_all(root_); }

  std::optional<ProgramRun> RunProgram(const std::string& url, std::optional<bool> video = std::nullopt) {
    fs::remove_all(root_ / "results");
    auto configuration = platform::RegistryKey::Create(platform::RegRoot::CurrentUser, kConfigurationKey);
    configuration->WriteString("OrbiskLog", (root_ / "results" / "1_").string());
    configuration->WriteString("EventName", "bench");
    configuration->WriteDword("Cached", 0);
    if (video) {
      configuration->WriteDword("Save Everything", 1);
      configuration->WriteDword("Capture Video", *video ? 1 : 0);
    }
    auto handOff = platform::RegistryKey::Create(platform::RegRoot::CurrentUser, kHandOffKey);
    handOff->WriteDword("Timeout", 60);
    handOff->WriteString("url", url);

    ProgramRun run;
    char* const arguments[] = {const_cast<char*>(LOADPROBE_PATH), nullptr};
    const Clock::time_point start = Clock::now();
    pid_t program = 0;
    if (posix_spawn(&program, LOADPROBE_PATH, nullptr, nullptr, arguments, environ) != 0) return std::nullopt;
    int status = 0;
    while (waitpid(program, &status, WNOHANG) == 0) {
      if (run.startupMs == 0 && !handOff->ReadValue("url")) run.startupMs = MillisecondsSince(start);
      run.peakKb = std::max(run.peakKb, PeakResidentKb(program));
      if (Clock::now() - start > kRunBound) {
        kill(program, SIGKILL);
        waitpid(program, &status, 0);
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::string loadTime = Column(root_ / "results" / "1__ORBPG.txt", "Load Time (ms)");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || loadTime.empty()) return std::nullopt;
    run.loadTimeMs = std::atof(loadTime.c_str());
    run.firstByteMs = std::atof(Column(root_ / "results" / "1__ORBPG.txt", "Time to First Byte (ms)").c_str());
    return run;
  }

  // The same browser with the same switches, driven the same way (a navigation over the
  // protocol pipe), but with none of loadprobe's instrumentation: no protocol domain is
  // enabled, no library is preloaded, nothing watches its window. It reports its own load
  // time to the site.
  std::optional<double> RunPlainBrowser(const TestSite& site, const std::string& url, const std::string& version) {
    browser::ChromiumOptions options;
    options.profileFolder = (root_ / "plain-profile").string();
    options.runtimeFolder = (root_ / "display").string();
    options.privateDisplay = true;
    browser::ChromiumProcess plain(options);
    std::string error;
    if (!plain.Start(error)) {
      fprintf(stderr, "host_bench: the plain browser did not start: %s\n", error.c_str());
      return std::nullopt;
    }
    browser::DevToolsPipeSession& session = plain.Session();
    const auto timeout = std::chrono::seconds(20);
    Json result;
    std::string targetId;
    for (int attempt = 0; attempt < 100 && targetId.empty(); ++attempt) {
      if (!session.Call("Target.getTargets", Json::object(), result, error, timeout)) return std::nullopt;
      for (const auto& target : result.value("targetInfos", Json::array())) {
        if (target.value("type", "") == "page") targetId = target.value("targetId", "");
      }
      if (targetId.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (targetId.empty() ||
        !session.Call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}, result, error, timeout)) {
      return std::nullopt;
    }
    const std::string pageSession = result.value("sessionId", "");
    // The same path as the program's browser: "about:blank" again, then the page once the
    // browser is quiet, as the program's hand-off waits for it.
    if (!session.Call("Page.navigate", {{"url", "about:blank"}}, result, error, timeout, pageSession)) {
      return std::nullopt;
    }
    WaitUntilQuiet(plain.Pid());
    if (!session.Call("Page.navigate", {{"url", url}}, result, error, timeout, pageSession)) return std::nullopt;
    std::optional<double> reported;
    const Clock::time_point start = Clock::now();
    while (!(reported = SelfReportedLoadMs(site, version)) && Clock::now() - start < kRunBound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    plain.Stop();
    return reported;
  }

 private:
  fs::path root_;
};

}  // namespace

// Everything saved, video on and off in turn (which goes first changes every round), on a
// page of 20 images that arrive over its first few hundred ms.
int RunVideoBench(int rounds) {
  TestSite site;
  Bench bench(fs::temp_directory_path() / ("loadprobe-video-bench-" + std::to_string(getpid())));
  std::vector<double> withVideo, without;
  for (int round = -1; round < rounds; ++round) {
    for (bool video : {round % 2 == 0, round % 2 != 0}) {
      const std::string version = std::to_string(round) + (video ? "v" : "n");
      auto run = bench.RunProgram(site.HttpUrl("/page?images=20&delay=20&v=" + version), video);
      if (!run) {
        fprintf(stderr, "host_bench: video round %d failed\n", round);
        return 1;
      }
      printf("round %2d, video %-3s: load time %5.0f ms\n", round, video ? "on" : "off", run->loadTimeMs);
      if (round < 0) continue;
      (video ? withVideo : without).push_back(run->loadTimeMs);
    }
  }
  printf("\nload time of the 20-image page, medians over %d rounds: video off %.0f ms, on %.0f ms (%+.1f %%)\n",
         rounds, Median(without), Median(withVideo), (Median(withVideo) / Median(without) - 1) * 100);
  return 0;
}

// Load times under loadprobe and in a plain browser, both settled, and loadprobe's first
// byte of a document the server holds back kServerDelayMs.
int RunFiguresBench(int rounds) {
  TestSite site;
  Bench bench(fs::temp_directory_path() / ("loadprobe-figures-bench-" + std::to_string(getpid())));
  const std::string page = "/page?images=4&scripts=1&self_report=1&page_delay=" + std::to_string(kServerDelayMs);
  std::vector<double> programLoads, plainLoads;
  int firstBytesOutside = 0;
  for (int round = -1; round < rounds; ++round) {
    const std::string programVersion = "fp" + std::to_string(round);
    const std::string plainVersion = "fb" + std::to_string(round);
    // Which goes first changes every round.
    std::optional<ProgramRun> run;
    std::optional<double> plain;
    for (bool programTurn : {round % 2 == 0, round % 2 != 0}) {
      if (programTurn) {
        run = bench.RunProgram(site.HttpUrl(page + "&v=" + programVersion));
      } else {
        plain = bench.RunPlainBrowser(site, site.HttpUrl(page + "&v=" + plainVersion), plainVersion);
      }
    }
    if (!run || !plain) {
      fprintf(stderr, "host_bench: figures round %d failed (%s)\n", round, !run ? "loadprobe" : "plain browser");
      return 1;
    }
    const bool firstByteInside = run->firstByteMs >= kServerDelayMs && run->firstByteMs < kServerDelayMs + 20;
    printf("round %2d: loadprobe load time %5.0f ms, first byte %4.0f ms%s; plain browser %5.0f ms\n", round,
           run->loadTimeMs, run->firstByteMs, firstByteInside ? "" : " (outside)", *plain);
    if (round < 0) continue;
    programLoads.push_back(run->loadTimeMs);
    plainLoads.push_back(*plain);
    firstBytesOutside += !firstByteInside;
  }
  printf("\nmedians over %d rounds: loadprobe %.0f ms, plain browser %.0f ms: %+.1f %% (target within 5 %%)\n",
         rounds, Median(programLoads), Median(plainLoads), (Median(programLoads) / Median(plainLoads) - 1) * 100);
  printf("first byte of a document held back %ld ms: %d of %d rounds within [%ld, %ld) ms\n", kServerDelayMs,
         rounds - firstBytesOutside, rounds, kServerDelayMs, kServerDelayMs + 20);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "video") {
    return RunVideoBench(argc > 2 ? std::max(1, std::atoi(argv[2])) : 7);
  }
  if (argc > 1 && std::string(argv[1]) == "figures") {
    return RunFiguresBench(argc > 2 ? std::max(1, std::atoi(argv[2])) : 15);
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  TestSite site;
  Bench bench(fs::temp_directory_path() / ("loadprobe-host-bench-" + std::to_string(getpid())));

  std::vector<double> startups, programLoads, programSelfLoads, plainLoads, peaks;
  // One unmeasured round of each warms the disk cache and both profiles.
  for (int round = -1; round < rounds; ++round) {
    const std::string programVersion = "p" + std::to_string(round);
    const std::string plainVersion = "b" + std::to_string(round);
    auto run = bench.RunProgram(site.HttpUrl(std::string(kPage) + "&v=" + programVersion));
    auto programSelf = SelfReportedLoadMs(site, programVersion);
    auto plain = bench.RunPlainBrowser(site, site.HttpUrl(std::string(kPage) + "&v=" + plainVersion), plainVersion);
    if (!run || !plain) {
      fprintf(stderr, "host_bench: round %d failed (%s)\n", round, !run ? "loadprobe" : "plain browser");
      return 1;
    }
    printf("round %2d: start-up %6.0f ms, loadprobe load time %5.0f ms (page's own %5.0f ms), "
           "plain browser %5.0f ms, loadprobe peak %5.1f MB\n",
           round, run->startupMs, run->loadTimeMs, programSelf.value_or(0), *plain, run->peakKb / 1024.0);
    if (round < 0) continue;
    startups.push_back(run->startupMs);
    programLoads.push_back(run->loadTimeMs);
    if (programSelf) programSelfLoads.push_back(*programSelf);
    plainLoads.push_back(*plain);
    peaks.push_back(run->peakKb / 1024.0);
  }

  const double overhead = (Median(programLoads) / Median(plainLoads) - 1) * 100;
  const double peak = *std::max_element(peaks.begin(), peaks.end());
  printf("\nmedians over %d rounds\n", rounds);
  printf("start-up to the hand-off on about:blank: %.0f ms (max %.0f ms; target <= 1500 ms)\n", Median(startups),
         *std::max_element(startups.begin(), startups.end()));
  printf("load time: loadprobe %.0f ms, the page's own under loadprobe %.0f ms, plain browser %.0f ms: "
         "overhead %+.1f %% (target <= 3 %%)\n",
         Median(programLoads), Median(programSelfLoads), Median(plainLoads), overhead);
  printf("loadprobe peak resident memory on 100 requests: median %.1f MB, max %.1f MB (target < 100 MB)\n",
         Median(peaks), peak);
  return 0;
}
