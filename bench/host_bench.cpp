// The program around a real browser, end to end: start-up until the engine takes the
// controller's test on "about:blank", the load time it reports against the load time the
// same Chromium reports for itself when nothing instruments it, and the program's own peak
// memory on a page of 100 requests.
//
//   host_bench [rounds]     (default 7; needs Xvfb and Chromium, like the end-to-end tests)
//   host_bench video [rounds]
//   host_bench figures [rounds]
//   host_bench heavy [rounds]            (default 11)
//   host_bench parts [rounds] [page]     (default 7; page: document, images, requests, light)
//
// Rounds alternate a loadprobe run and a plain browser run of the same page; figures are
// medians. Targets: start-up <= 1500 ms, overhead <= 3 %, peak memory < 100 MB.
// With "video", rounds alternate loadprobe runs with everything saved, with and without
// "Capture Video", on a page that paints for 1.5 s: what video capture costs the load time.
// With "figures" (default 15 rounds), rounds alternate a loadprobe run and a plain browser
// run, both navigating once the browser is quiet, of a page of a few requests whose
// document the server holds back kServerDelayMs: the load times' medians (target: within
// 5 %), and loadprobe's first byte in every round (target: within [D, D + 20 ms)).
// With "heavy", the same comparison on pages whose cost is in their bytes or their count
// (a 20 MB document, 50 images of 400 KB, 500 small requests) and on the light page, by
// the page's own loadEventStart on both sides. Target: overhead <= 5 % on each.
// With "parts", one page, the plain browser and loadprobe whole and with each part of its
// measurement turned off in turn (LOADPROBE_BENCH_OFF): where the overhead goes; the plain
// browser sending loadprobe's protocol events to a reader that drops them ("events"), the
// part no measurement through the protocol's network domain can avoid; and the plain
// browser writing its NetLog, alone ("netlog") and with the page and runtime events
// ("netlog+page"): what observing the network without that domain costs.
// LOADPROBE_BENCH_PROGRAM runs another build of the program (a copy kept from before a
// change, with its hook library beside it) instead of this tree's; with "heavy",
// LOADPROBE_BENCH_BEFORE names such a copy to run in every round beside this tree's, so
// that before and after meet the same load.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
#include "browser/network_adapter.h"
#include "engine/browser_events.h"
#include "platform/registry.h"
#include "platform/system_figures.h"
#include "test_site.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using browser::Json;
using loadprobe::test_site::TestSite;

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

std::string ProgramPath() {
  const char* other = getenv("LOADPROBE_BENCH_PROGRAM");
  return other != nullptr && *other != '\0' ? other : LOADPROBE_PATH;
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

std::streamoff LogSize(const TestSite& site) {
  std::error_code error;
  const auto size = fs::file_size(site.log_file(), error);
  return error ? 0 : static_cast<std::streamoff>(size);
}

// The browser's own load time from the first report the site logged after `offset`. The
// log is scanned as text from there: over many rounds of 500 requests, parsing all of it
// while a browser loads would weigh on that browser.
std::optional<double> SelfReportAfter(const TestSite& site, std::streamoff offset) {
  std::ifstream log(site.log_file());
  log.seekg(offset);
  std::string line;
  while (std::getline(log, line)) {
    const size_t at = line.find("self_load_ms=");
    if (at != std::string::npos) return std::atof(line.c_str() + at + 13);
  }
  return std::nullopt;
}

std::optional<double> AwaitSelfReport(const TestSite& site, std::streamoff offset) {
  const Clock::time_point start = Clock::now();
  std::optional<double> reported;
  while (!(reported = SelfReportAfter(site, offset)) && Clock::now() - start < kRunBound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
  long peakKb = 0;  // the program's own peak resident memory
};

// What a plain browser reports while it loads, besides its own load time.
struct Observation {
  bool networkEvents = false;  // the protocol's network events, with their body buffers
  bool pageEvents = false;     // the page's lifecycle and its scripts' runtime, as loadprobe asks
  bool netLog = false;         // the network service's NetLog, to a file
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

  // `recordNeeded` false: the run counts once the program ended, with or without a record
  // (a part turned off may leave it without one).
  std::optional<ProgramRun> RunProgram(const std::string& url, std::optional<bool> video = std::nullopt,
                                       bool recordNeeded = true, const std::string& path = ProgramPath()) {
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
    char* const arguments[] = {const_cast<char*>(path.c_str()), nullptr};
    const Clock::time_point start = Clock::now();
    pid_t program = 0;
    if (posix_spawn(&program, path.c_str(), nullptr, nullptr, arguments, environ) != 0) return std::nullopt;
    int status = 0;
    while (waitpid(program, &status, WNOHANG) == 0) {
      if (run.startupMs == 0 && !handOff->ReadValue("url")) run.startupMs = MillisecondsSince(start);
      run.peakKb = std::max(run.peakKb, PeakResidentKb(program));
      if (Clock::now() - start > kRunBound) {
        kill(program, SIGKILL);
        waitpid(program, &status, 0);
        return std::nullopt;
      }
      // Fine-grained only for the start-up time; afterwards the plain browser's pace, so
      // the watching costs the measured browser no more than it costs the plain one
      // (VmHWM is a high-water mark: sampling it less often loses nothing).
      std::this_thread::sleep_for(std::chrono::milliseconds(run.startupMs == 0 ? 2 : 20));
    }
    const std::string loadTime = Column(root_ / "results" / "1__ORBPG.txt", "Load Time (ms)");
    if (recordNeeded && (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || loadTime.empty())) return std::nullopt;
    run.loadTimeMs = std::atof(loadTime.c_str());
    run.firstByteMs = std::atof(Column(root_ / "results" / "1__ORBPG.txt", "Time to First Byte (ms)").c_str());
    return run;
  }

  // The same browser with the same switches, driven the same way (a navigation over the
  // protocol pipe), but with none of loadprobe's instrumentation: no protocol domain is
  // enabled, no library is preloaded, nothing watches its window. It reports its own load
  // time to the site.
  // `offset`: where this run's part of the site's log starts; none: found by the version.
  // `observed`: what else the browser reports while it loads; the events are read and
  // dropped here, the NetLog is written and left.
  std::optional<double> RunPlainBrowser(const TestSite& site, const std::string& url, const std::string& version,
                                        std::optional<std::streamoff> offset = std::nullopt,
                                        Observation observed = {}) {
    browser::ChromiumOptions options;
    options.profileFolder = (root_ / "plain-profile").string();
    options.runtimeFolder = (root_ / "display").string();
    options.privateDisplay = true;
    if (observed.netLog) {
      // The lightest capture mode: no cookies, credentials or bytes, but every request's
      // URL, headers, status, byte counts and the socket it was bound to.
      options.extraArguments = {"--log-net-log=" + NetLogPath().string(), "--net-log-capture-mode=Default"};
    }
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
    std::vector<std::pair<std::string, Json>> enables;
    if (observed.pageEvents) {
      enables = {{"Page.enable", Json::object()},
                 {"Page.setLifecycleEventsEnabled", {{"enabled", true}}},
                 {"Runtime.enable", Json::object()}};
    }
    if (observed.networkEvents) {
      enables.push_back({"Network.enable",
                         {{"maxTotalBufferSize", browser::kNetworkTotalBufferBytes},
                          {"maxResourceBufferSize", browser::kNetworkResourceBufferBytes}}});
    }
    for (const auto& [method, params] : enables) {
      if (!session.Call(method, params, result, error, timeout, pageSession)) return std::nullopt;
    }
    // The same path as the program's browser: "about:blank" again, then the page once the
    // browser is quiet, as the program's hand-off waits for it.
    if (!session.Call("Page.navigate", {{"url", "about:blank"}}, result, error, timeout, pageSession)) {
      return std::nullopt;
    }
    WaitUntilQuiet(plain.Pid());
    if (!session.Call("Page.navigate", {{"url", url}}, result, error, timeout, pageSession)) return std::nullopt;
    std::optional<double> reported;
    if (offset) {
      reported = AwaitSelfReport(site, *offset);
    } else {
      const Clock::time_point start = Clock::now();
      while (!(reported = SelfReportedLoadMs(site, version)) && Clock::now() - start < kRunBound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    plain.Stop();
    return reported;
  }

  // The NetLog of the last plain run that wrote one.
  fs::path NetLogPath() const { return root_ / "netlog.json"; }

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
  printf("\nload time of the 20-image page, medians over %d rounds: video off %.0f ms, on %.0f ms (%+.1f %%)\n", rounds,
         Median(without), Median(withVideo), (Median(withVideo) / Median(without) - 1) * 100);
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
  printf("\nmedians over %d rounds: loadprobe %.0f ms, plain browser %.0f ms: %+.1f %% (target within 5 %%)\n", rounds,
         Median(programLoads), Median(plainLoads), (Median(programLoads) / Median(plainLoads) - 1) * 100);
  printf("first byte of a document held back %ld ms: %d of %d rounds within [%ld, %ld) ms\n", kServerDelayMs,
         rounds - firstBytesOutside, rounds, kServerDelayMs, kServerDelayMs + 20);
  return 0;
}

struct HeavyPage {
  const char* name;
  std::string path;  // without "v="
};

const std::vector<HeavyPage>& HeavyPages() {
  static const std::vector<HeavyPage> pages = {
      {"document", "/page?page_bytes=20000000&self_report=1"},
      {"images", "/page?images=50&img_bytes=409600&img=64x64&self_report=1"},
      {"requests", "/page?images=499&self_report=1"},
      {"light", std::string(kPage)},
  };
  return pages;
}

// One way of loading a page: the plain browser, or loadprobe with the parts in `off`
// turned off (empty: whole).
struct Variant {
  std::string name;
  bool plain = false;
  std::string off;
  std::string program = ProgramPath();
  Observation plainObserved{};  // what the plain browser reports besides its load
};

// The page's own loadEventStart under `variant`; none when the run failed.
std::optional<double> PageLoad(Bench& bench, const TestSite& site, const std::string& path, const Variant& variant,
                               const std::string& version) {
  const std::string url = site.HttpUrl(path + "&v=" + version);
  const std::streamoff offset = LogSize(site);
  if (variant.plain) return bench.RunPlainBrowser(site, url, version, offset, variant.plainObserved);
  if (variant.off.empty()) {
    unsetenv("LOADPROBE_BENCH_OFF");
  } else {
    setenv("LOADPROBE_BENCH_OFF", variant.off.c_str(), 1);
  }
  const auto run = bench.RunProgram(url, std::nullopt, variant.off.empty(), variant.program);
  unsetenv("LOADPROBE_BENCH_OFF");
  if (!run) return std::nullopt;
  return SelfReportAfter(site, offset);
}

// Rounds over every variant, the order turned by one each round so that none always goes
// first; one unmeasured round first. Returns the medians, in the variants' order.
std::optional<std::vector<double>> CompareVariants(Bench& bench, const TestSite& site, const HeavyPage& page,
                                                   const std::vector<Variant>& variants, int rounds) {
  std::vector<std::vector<double>> loads(variants.size());
  for (int round = -1; round < rounds; ++round) {
    printf("%-8s round %2d:", page.name, round);
    for (size_t step = 0; step < variants.size(); ++step) {
      const size_t which = (step + static_cast<size_t>(round + 1)) % variants.size();
      const std::string version = std::string(page.name) + std::to_string(round) + "-" + std::to_string(which);
      const auto load = PageLoad(bench, site, page.path, variants[which], version);
      if (!load) {
        fprintf(stderr, "\nhost_bench: %s, round %d, %s failed\n", page.name, round, variants[which].name.c_str());
        return std::nullopt;
      }
      printf(" %s %.0f", variants[which].name.c_str(), *load);
      fflush(stdout);
      if (round >= 0) loads[which].push_back(*load);
    }
    printf("\n");
  }
  std::vector<double> medians;
  for (const auto& values : loads) medians.push_back(Median(values));
  return medians;
}

int RunHeavyBench(int rounds) {
  TestSite site;
  Bench bench(fs::temp_directory_path() / ("loadprobe-heavy-bench-" + std::to_string(getpid())));
  std::vector<Variant> variants = {{"plain", true, ""}, {"loadprobe", false, ""}};
  if (const char* before = getenv("LOADPROBE_BENCH_BEFORE"); before != nullptr && *before != '\0') {
    variants.push_back({"before", false, "", before});
  }
  std::vector<std::string> summary;
  for (const HeavyPage& page : HeavyPages()) {
    const auto medians = CompareVariants(bench, site, page, variants, rounds);
    if (!medians) return 1;
    std::string line = std::string(page.name) + ": plain browser " + std::to_string(std::lround((*medians)[0])) + " ms";
    for (size_t i = 1; i < variants.size(); ++i) {
      char figure[100];
      snprintf(figure, sizeof(figure), ", %s %.0f ms (%+.1f %%)", variants[i].name.c_str(), (*medians)[i],
               ((*medians)[i] / (*medians)[0] - 1) * 100);
      line += figure;
    }
    summary.push_back(line);
  }
  printf("\nthe page's own loadEventStart, medians over %d rounds (target: overhead <= 5 %%)\n", rounds);
  for (const auto& line : summary) printf("%s\n", line.c_str());
  return 0;
}

int RunPartsBench(int rounds, const std::string& pageName) {
  const auto page = std::find_if(HeavyPages().begin(), HeavyPages().end(),
                                 [&](const HeavyPage& candidate) { return pageName == candidate.name; });
  if (page == HeavyPages().end()) {
    fprintf(stderr, "host_bench: no page %s (document, images, requests, light)\n", pageName.c_str());
    return 2;
  }
  TestSite site;
  Bench bench(fs::temp_directory_path() / ("loadprobe-parts-bench-" + std::to_string(getpid())));
  const std::vector<Variant> variants = {
      {"plain", true, ""},
      {"whole", false, ""},
      {"-hook", false, "hook"},
      {"-buffers", false, "buffers"},
      {"-bodies", false, "bodies"},
      {"-paint", false, "paint"},
      {"-all", false, "hook,buffers,bodies,paint"},
      {"events", true, "", ProgramPath(), {.networkEvents = true, .pageEvents = true}},
      {"netlog", true, "", ProgramPath(), {.netLog = true}},
      {"netlog+page", true, "", ProgramPath(), {.pageEvents = true, .netLog = true}},
  };
  // The network domain ("network") is left out: without it the engine sees no request and
  // ends only at its time-out.
  const auto medians = CompareVariants(bench, site, *page, variants, rounds);
  if (!medians) return 1;
  printf("\n%s: the page's own loadEventStart, medians over %d rounds, against the plain browser\n", page->name,
         rounds);
  for (size_t i = 0; i < variants.size(); ++i) {
    printf("%-12s %6.0f ms  %+6.1f %%\n", variants[i].name.c_str(), (*medians)[i],
           ((*medians)[i] / (*medians)[0] - 1) * 100);
  }
  return 0;
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "video") return RunVideoBench(argc > 2 ? std::max(1, std::atoi(argv[2])) : 7);
  if (mode == "heavy") return RunHeavyBench(argc > 2 ? std::max(1, std::atoi(argv[2])) : 11);
  if (mode == "parts") {
    return RunPartsBench(argc > 2 ? std::max(1, std::atoi(argv[2])) : 7, argc > 3 ? argv[3] : "document");
  }
  if (mode == "figures") return RunFiguresBench(argc > 2 ? std::max(1, std::atoi(argv[2])) : 15);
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
    printf(
        "round %2d: start-up %6.0f ms, loadprobe load time %5.0f ms (page's own %5.0f ms), "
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
  printf(
      "load time: loadprobe %.0f ms, the page's own under loadprobe %.0f ms, plain browser %.0f ms: "
      "overhead %+.1f %% (target <= 3 %%)\n",
      Median(programLoads), Median(programSelfLoads), Median(plainLoads), overhead);
  printf("loadprobe peak resident memory on 100 requests: median %.1f MB, max %.1f MB (target < 100 MB)\n",
         Median(peaks), peak);
  return 0;
}
