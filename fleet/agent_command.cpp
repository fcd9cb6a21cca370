#include "fleet/agent_command.h"

#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/result_codes.h"
#include "base/store_names.h"
#include "browser/child_process.h"
#include "fleet/command_line.h"
#include "fleet/redis_connection.h"
#include "fleet/work_queue.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/stop_request.h"
#include "shell/measure_command.h"
#include "shell/test_program.h"

namespace fleet {

const char kAgentUsage[] =
    "Usage: loadprobe agent --redis URL [options]\n"
    "  --redis URL        redis://[:password@]host[:port][/db] (default: $LOADPROBE_REDIS_URL)\n"
    "  --stream NAME      the tests stream (default loadprobe:tests)\n"
    "  --group NAME       the consumer group (default loadprobe)\n"
    "  --name NAME        this agent's name in the group (default: host name and process id)\n"
    "  --results DIR      where each test's files go, in DIR/<test id>/ (default loadprobe-results)\n"
    "  --claim-margin SEC added to a test's time-out before an agent that went silent loses it\n"
    "                     (default 60)\n"
    "  a test's link, unless its entry sets one (\"Connectivity\", ...):\n";

namespace {

namespace fs = std::filesystem;

constexpr char kResultBase[] = "loadprobe";
constexpr char kStorePrefix[] = "loadprobe-agent-store-";
constexpr mode_t kResultFolderMode = 0775;
constexpr auto kTakeBlock = std::chrono::milliseconds(1000);
// After a signal, how long a finished test's result may still wait for Redis to come back.
constexpr auto kPublishGraceAfterStop = std::chrono::seconds(30);
// A test's program asked to end gets this long to save its results before it is killed.
constexpr auto kEndGrace = std::chrono::seconds(15);
// A program waiting for the next test is replaced after this long, and one that ended by
// itself no sooner than this after its start, so that a browser that cannot start is not
// started again and again.
constexpr auto kWaitLimit = std::chrono::hours(1);
constexpr auto kRestartPause = std::chrono::seconds(10);

std::string DefaultAgentName() {
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  return std::string(host) + "-" + std::to_string(getpid());
}

std::string SpeedIndexOf(const std::string& visualFile) {
  std::ifstream file(visualFile, std::ios::binary);
  if (!file) return {};
  const nlohmann::json visual = nlohmann::json::parse(file, nullptr, false);
  if (!visual.is_object() || !visual.contains("speedIndex") || !visual["speedIndex"].is_number()) return {};
  return std::to_string(visual["speedIndex"].get<long long>());
}

bool WriteFileAtomically(const fs::path& path, const std::string& text) {
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << text << '\n';
    file.flush();
    if (!file) return false;
  }
  std::error_code error;
  fs::rename(temporary, path, error);
  return !error;
}

class Agent {
 public:
  Agent(const AgentOptions& options, const RedisAddress& address, std::string name, std::string resultsFolder)
      : options_(options),
        name_(std::move(name)),
        resultsFolder_(std::move(resultsFolder)),
        redis_(address, [this] { return KeepTrying(); }),
        queue_(redis_, options.stream, options.group, name_) {}

  int Run() {
    fprintf(stderr, "loadprobe agent %s: taking tests from %s at %s (group %s), results in %s\n", name_.c_str(),
            options_.stream.c_str(), redis_.address().Describe().c_str(), options_.group.c_str(),
            resultsFolder_.c_str());
    if (!queue_.EnsureGroup()) return platform::StopRequested() ? 0 : 1;
    PublishKeptResults();
    while (!platform::StopRequested()) {
      PrepareNextProgram();
      std::optional<Delivery> delivery = queue_.ClaimAbandoned(options_.claimMargin);
      if (!delivery && !platform::StopRequested()) delivery = queue_.TakeNew(kTakeBlock);
      if (delivery) {
        Handle(*delivery);
      } else if (keptResults_) {
        PublishKeptResults();
      }
    }
    PublishKeptResults();
    Discard(waiting_);
    fprintf(stderr, "loadprobe agent %s: ending%s\n", name_.c_str(),
            keptResults_ ? "; results not yet published stay in their folders" : "");
    return 0;
  }

 private:
  bool KeepTrying() {
    if (!platform::StopRequested()) return true;
    if (!stopNoticed_) stopNoticed_ = std::chrono::steady_clock::now();
    return std::chrono::steady_clock::now() - *stopNoticed_ < kPublishGraceAfterStop;
  }

  void Handle(const Delivery& delivery) {
    queue_.RecordAttempt(delivery.id, delivery.attempt);
    if (queue_.IsPublished(delivery.id)) {
      queue_.Acknowledge(delivery.id);
      return;
    }
    TestResult result;
    result.testId = delivery.id;
    result.agent = name_;
    result.attempt = delivery.attempt;
    const fs::path folder = fs::path(resultsFolder_) / delivery.id;
    KeepEarlierAttemptApart(folder, delivery.attempt);
    platform::MakeDirectories(folder.string(), kResultFolderMode);
    Refusal refusal;
    if (std::optional<TestRequest> test = ParseTestEntry(delivery.id, delivery.fields, refusal)) {
      fprintf(stderr, "loadprobe agent %s: test %s, attempt %d\n", name_.c_str(), delivery.id.c_str(),
              delivery.attempt);
      result.folder = folder.string();
      RunTest(*test, folder, result);
    } else {
      fprintf(stderr, "loadprobe agent %s: test %s refused (%d): %s\n", name_.c_str(), delivery.id.c_str(),
              refusal.resultCode, refusal.reason.c_str());
      result.resultCode = refusal.resultCode;
      result.reason = refusal.reason;
    }
    const fs::path kept = folder / kUnpublishedResultFile;
    if (!WriteFileAtomically(kept, FormatResultJson(result))) {
      fprintf(stderr, "loadprobe agent %s: the result of %s cannot be kept in %s\n", name_.c_str(), delivery.id.c_str(),
              folder.c_str());
    }
    if (!PublishAndAcknowledge(result, kept)) keptResults_ = true;
  }

  // The record files are appended to: an attempt that was cut short must not leave its
  // lines among the next one's.
  void KeepEarlierAttemptApart(const fs::path& folder, int attempt) {
    std::error_code error;
    if (attempt == 1 || !fs::exists(folder, error)) return;
    const fs::path apart = folder.string() + ".before-attempt-" + std::to_string(attempt);
    fs::remove_all(apart, error);
    fs::rename(folder, apart, error);
    if (error) {
      fprintf(stderr, "loadprobe agent %s: %s cannot be set apart: %s\n", name_.c_str(), folder.c_str(),
              error.message().c_str());
    }
  }

  bool PublishAndAcknowledge(const TestResult& result, const fs::path& kept) {
    if (!queue_.Publish(result)) return false;
    std::error_code ignored;
    fs::rename(kept, kept.parent_path() / kPublishedResultFile, ignored);
    queue_.Acknowledge(result.testId);
    fprintf(stderr, "loadprobe agent %s: %s\n", name_.c_str(), FormatResultLine(result).c_str());
    return true;
  }

  // Results of finished tests that could not be published yet (Redis was away, or the
  // agent ended before it came back).
  void PublishKeptResults() {
    keptResults_ = false;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(resultsFolder_, error)) {
      const fs::path kept = entry.path() / kUnpublishedResultFile;
      if (!fs::exists(kept, error)) continue;
      std::ifstream file(kept, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      const std::optional<TestResult> result = ParseResultJson(text);
      if (!result) {
        fprintf(stderr, "loadprobe agent %s: %s is not a result entry: left alone\n", name_.c_str(), kept.c_str());
        continue;
      }
      if (!PublishAndAcknowledge(*result, kept)) {
        keptResults_ = true;
        return;
      }
    }
  }

  // Writes the hand-off into a value store of the test's own, as a controller writes it.
  bool WriteHandOff(const TestRequest& test, const fs::path& store, const fs::path& folder, std::string& error) {
    std::string target = test.url;
    if (target.empty()) {
      const fs::path script = store / (test.xmlScript ? "script.xml" : "script.txt");
      if (!WriteFileAtomically(script, test.script)) {
        error = "the script cannot be written";
        return false;
      }
      target = (test.xmlScript ? "scriptXML://" : "script://") + script.string();
    }
    auto configuration = platform::RegistryKey::Create(platform::RegRoot::CurrentUser, store::kConfigurationKey);
    auto handOff = platform::RegistryKey::Create(platform::RegRoot::CurrentUser, store::kHandOffKey);
    auto machine = platform::RegistryKey::Create(platform::RegRoot::LocalMachine, store::kHandOffKey);
    if (!configuration || !handOff || !machine) {
      error = "the test's value store cannot be written";
      return false;
    }
    bool written = machine->WriteDword(store::kIncludeHeaderValue, 1) &&
                   configuration->WriteString("OrbiskLog", (folder / kResultBase).string()) &&
                   configuration->WriteDword("Cached", 0) &&
                   handOff->WriteDword(store::kTimeoutValue, test.timeoutSeconds);
    for (const Setting& setting : test.settings) {
      platform::RegValue value = setting.value;
      if (setting.namesResultFile) {
        const std::string path = (folder / std::string(value.data.begin(), value.data.end())).string();
        value.data.assign(path.begin(), path.end());
      }
      written = written && (setting.handOffKey ? *handOff : *configuration).WriteValue(setting.name, value);
    }
    written = written && handOff->WriteString(store::kUrlValue, target);
    if (!written) error = "the test's value store cannot be written";
    return written;
  }

  // A program of a value store and runtime folder of its own, not yet started, with the
  // agent's link in its store: the program makes the link when it starts its browser.
  std::unique_ptr<TestProgram> NewProgram(std::string& error) const {
    const std::string store = browser::MakeProcessFolder(fs::temp_directory_path().string(), kStorePrefix, error);
    if (store.empty()) return nullptr;
    const fs::path runtime = fs::path(store) / "runtime";
    platform::MakeDirectories(runtime.string(), 0700);
    setenv("LOADPROBE_REGISTRY_DIR", store.c_str(), 1);
    auto configuration = platform::RegistryKey::Create(platform::RegRoot::CurrentUser, store::kConfigurationKey);
    if (!configuration || !connectivity::WriteLinkChoice(*configuration, options_.link)) {
      error = "the test's value store cannot be written";
      return nullptr;
    }
    return std::make_unique<TestProgram>(store, runtime.string());
  }

  // Whether the test's own values choose its link: a program started ahead made the
  // agent's link with its browser, and cannot take the test.
  static bool ChoosesLink(const TestRequest& test) {
    for (const Setting& setting : test.settings) {
      for (const char* name :
           {connectivity::kConnectivityValue, connectivity::kConnectivityEngineValue, connectivity::kBandwidthDownValue,
            connectivity::kBandwidthUpValue, connectivity::kLatencyValue, connectivity::kPacketLossValue}) {
        if (strcasecmp(setting.name.c_str(), name) == 0) return true;
      }
    }
    return false;
  }

  // Ends the program and removes its store (its runtime folder with it).
  static void Discard(std::unique_ptr<TestProgram>& program) {
    if (!program) return;
    const std::string store = program->storeFolder();
    program.reset();
    std::error_code ignored;
    fs::remove_all(store, ignored);
  }

  // Between tests, a program waits for the next one with its browser started and settled.
  // It serves one test only; one that ended or waited too long is replaced.
  void PrepareNextProgram() {
    if (waiting_) {
      const bool running = waiting_->Running();
      if (running && waiting_->Age() < kWaitLimit) return;
      if (!running && waiting_->Age() < kRestartPause) return;
      fprintf(stderr, "loadprobe agent %s: the program waiting for a test %s: starting another\n", name_.c_str(),
              running ? "waited too long" : "ended");
      Discard(waiting_);
    }
    std::string error;
    waiting_ = NewProgram(error);
    if (waiting_ && !waiting_->Start(error)) Discard(waiting_);
    if (!waiting_) {
      fprintf(stderr, "loadprobe agent %s: no program can wait for the next test: %s\n", name_.c_str(), error.c_str());
    }
  }

  void RunTest(const TestRequest& test, const fs::path& folder, TestResult& result) {
    std::string error;
    std::unique_ptr<TestProgram> program = std::move(waiting_);
    if (program && (!program->Running() || ChoosesLink(test))) Discard(program);
    const bool started = program != nullptr;
    if (!program) program = NewProgram(error);
    if (!program) {
      result.resultCode = result_code::kBrowserNotStarted;
      result.reason = "no value store could be made for the test: " + error;
      return;
    }
    const fs::path storeFolder = program->storeFolder();
    const fs::path runtime = storeFolder / "runtime";
    // The store's writes in this process and the test's reads find the same files.
    setenv("LOADPROBE_REGISTRY_DIR", storeFolder.c_str(), 1);
    if (!WriteHandOff(test, storeFolder, folder, error)) {
      result.resultCode = result_code::kBrowserNotStarted;
      result.reason = error;
      Discard(program);
      return;
    }
    bool endedByItself = false;
    result.reason = RunTestProgram(*program, started, test, folder, endedByItself);
    if (started && endedByItself && TestNotTaken()) {
      // It ended before it took the test (its browser died as the test came, say).
      fprintf(stderr, "loadprobe agent %s: the waiting program ended before it took test %s: running it in another\n",
              name_.c_str(), test.id.c_str());
      program = std::make_unique<TestProgram>(storeFolder.string(), runtime.string());
      result.reason = RunTestProgram(*program, false, test, folder, endedByItself);
    }
    uint32_t code = 0;
    auto handOff = platform::RegistryKey::Open(platform::RegRoot::CurrentUser, store::kHandOffKey);
    if (handOff && handOff->ReadDword(store::kResultValue, code)) {
      result.resultCode = static_cast<int32_t>(code);
    } else {
      // As a controller counts a test that never answered.
      result.resultCode = result_code::kTimedOut;
      if (result.reason.empty()) result.reason = "the test wrote no result";
    }
    const std::string base = (folder / kResultBase).string();
    PageSummary summary;
    if (ReadLastPageRecord(base + "_ORBPG.txt", summary)) {
      result.loadTimeMs = summary.loadTimeMs;
      result.firstByteMs = summary.firstByteMs;
      result.startRenderMs = summary.startRenderMs;
      result.requests = summary.requests;
      result.bytesIn = summary.bytesIn;
    }
    result.speedIndexMs = SpeedIndexOf(base + "_visual.json");
    std::error_code ignored;
    fs::copy_file(runtime / "loadprobe.log", folder / "loadprobe.log", fs::copy_options::overwrite_existing, ignored);
    Discard(program);
  }

  // Runs the handed-over test in a program of its own (`started`: one that waited for it),
  // so that a crash never takes the agent down; ends it as a controller's signal would
  // when it outlives its bound, counted from the hand-off. Says why when the program did
  // not end by itself.
  std::string RunTestProgram(TestProgram& program, bool started, const TestRequest& test, const fs::path& folder,
                             bool& endedByItself) {
    std::string error;
    endedByItself = false;
    if (!started && !program.Start(error)) return "the test's program could not be started: " + error;
    const auto bound = TestBound(test) + options_.claimMargin;
    if (program.WaitExit(bound)) {
      endedByItself = true;
      const int exitStatus = program.ExitStatus();
      if (WIFSIGNALED(exitStatus))
        return "the test's program ended with signal " + std::to_string(WTERMSIG(exitStatus));
      return {};
    }
    fprintf(stderr, "loadprobe agent %s: test %s outlived its time-out: ending it (%s)\n", name_.c_str(),
            test.id.c_str(), folder.c_str());
    program.End(kEndGrace);
    return "the test outlived its time-out and was ended";
  }

  const AgentOptions& options_;
  const std::string name_;
  const std::string resultsFolder_;
  RedisConnection redis_;
  WorkQueue queue_;
  bool keptResults_ = false;
  std::optional<std::chrono::steady_clock::time_point> stopNoticed_;
  // Started between tests, for the next one.
  std::unique_ptr<TestProgram> waiting_;
};

}  // namespace

bool ParseAgentOptions(const std::vector<std::string>& args, AgentOptions& options, std::string& error) {
  CommandLine line(args, error);
  while (line.Next()) {
    long seconds = 0;
    std::string linkError;
    if (line.TakenBy([&](const std::vector<std::string>& all, size_t& at) {
          return connectivity::TakeLinkOption(all, at, options.link, linkError);
        })) {
      if (!linkError.empty()) {
        error = linkError;
        return false;
      }
    } else if (line.Is("--redis")) {
      if (!line.Value(options.redisUrl)) return false;
    } else if (line.Is("--stream")) {
      if (!line.Value(options.stream)) return false;
    } else if (line.Is("--group")) {
      if (!line.Value(options.group)) return false;
    } else if (line.Is("--name")) {
      if (!line.Value(options.name)) return false;
    } else if (line.Is("--results")) {
      if (!line.Value(options.resultsFolder)) return false;
    } else if (line.Is("--claim-margin")) {
      if (!line.Number(1, 86400, seconds)) return false;
      options.claimMargin = std::chrono::seconds(seconds);
    } else {
      return line.Unknown();
    }
  }
  if (!connectivity::ResolveProfile(options.link, error)) return false;
  return line.RedisUrl(options.redisUrl);
}

int RunAgentCommand(const AgentOptions& options) {
  std::string error;
  const std::optional<RedisAddress> address = ParseRedisUrl(options.redisUrl, error);
  if (!address) {
    fprintf(stderr, "loadprobe agent: %s\n", error.c_str());
    return 1;
  }
  if (!platform::MakeDirectories(options.resultsFolder, kResultFolderMode)) {
    fprintf(stderr, "loadprobe agent: the results folder %s cannot be made\n", options.resultsFolder.c_str());
    return 1;
  }
  HandleStopSignals();
  // Each test's browser profile stays in its own value store.
  unsetenv("LOADPROBE_PROFILE_DIR");
  Agent agent(options, *address, options.name.empty() ? DefaultAgentName() : options.name,
              fs::absolute(options.resultsFolder).string());
  return agent.Run();
}

}  // namespace fleet
