/*
 * Implements `loadprobe measure`: it parses the options, then for each run and view writes the
 * test's settings into the value store's configuration and hand-off keys, has a ViewRunner carry
 * out the view, and reads back the result value and the page record written under the result base.
 * With several runs, each run's files go into its own runN folder, the median and spread of each
 * figure are printed, and the files of the run nearest the median first-view load time are copied
 * into the result folder. ProgramRunner runs each view as a separate TestProgram and starts the
 * next one while results are read. The outer RunMeasureCommand points LOADPROBE_REGISTRY_DIR at a
 * private value store when none is set and removes that store at the end.
 */
#include "shell/measure_command.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <utility>

#include "base/integer_text.h"
#include "base/store_names.h"
#include "browser/child_process.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/stop_request.h"
#include "shell/test_program.h"
#include "shell/visual_summary.h"

// main prints this after a parse error, followed by the link options' usage, because
// ParseMeasureOptions also accepts the link options.
const char kMeasureUsage[] =
    "Usage: loadprobe measure URL [options]\n"
    "  --out DIR        folder for the result files (default: a new folder under /tmp)\n"
    "  --repeat-view    measure a first view and then a repeat view\n"
    "  --everything     save screenshots, report and every artefact\n"
    "  --video          capture progress frames (implies --everything)\n"
    "  --har FILE       write the page as an HTTP archive (HAR 1.2) to FILE; a repeat\n"
    "                   view's goes to FILE with \"_repeat\" before its extension\n"
    "  --timeout SEC    test time-out in seconds (default 240)\n"
    "  --runs N         measure N times, each in a fresh browser (1 to 100, default 1): the\n"
    "                   median and the spread of each figure, every run's files in run1,\n"
    "                   run2, ..., and the run closest to the median load time on top\n"
    "  --ca FILE        the browser trusts the certificate authorities of this PEM file\n"
    "  --web10          end the page 1 s after document complete (Web 1.0)\n"
    "  --web20          end the page when the network is quiet (Web 2.0, default)\n";

namespace {

// Result files are named from this base plus a suffix, such as "_ORBPG.txt" and "_visual.json".
constexpr char kResultBase[] = "loadprobe";
// A private value store is named after the command that owns it, so that the next command
// removes it when this one is killed outright.
constexpr char kPrivateStorePrefix[] = "loadprobe-store-";
// Less the umask; never writable by others, whatever the umask allows.
constexpr mode_t kResultFolderMode = 0775;

// Removes a whole folder tree when the object goes out of scope, and any errors are ignored. An
// empty name removes nothing. Copying is deleted so the tree can only be removed once.
class FolderRemovedAtEnd {
 public:
  explicit FolderRemovedAtEnd(std::string folder) : folder_(std::move(folder)) {}
  ~FolderRemovedAtEnd() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  FolderRemovedAtEnd(const FolderRemovedAtEnd&) = delete;
  FolderRemovedAtEnd& operator=(const FolderRemovedAtEnd&) = delete;

 private:
  std::string folder_;
};

// Splits on tabs: "a\t\tb" gives {"a", "", "b"}, and an empty line gives no fields.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream stream(line);
  std::string field;
  while (std::getline(stream, field, '\t')) fields.push_back(field);
  return fields;
}

}  // namespace

// Reads the arguments in one pass. Link options are tried first, so they take precedence over
// every name below. The first argument that does not start with '-' is the URL.
bool ParseMeasureOptions(const std::vector<std::string>& args, MeasureOptions& options, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the next argument as the option's value, even if it starts with '-'. For example,
    // "--out --repeat-view" makes the folder "--repeat-view".
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        error = arg + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    std::string text;
    std::string linkError;
    // A recognised link option that comes back with linkError set ends parsing with that error.
    if (connectivity::TakeLinkOption(args, i, options.link, linkError)) {
      if (!linkError.empty()) {
        error = linkError;
        return false;
      }
    } else if (arg == "--out") {
      if (!value(options.resultFolder)) return false;
    } else if (arg == "--repeat-view") {
      options.repeatView = true;
    } else if (arg == "--har") {
      if (!value(options.harFile)) return false;
      if (options.harFile.empty()) {
        error = "--har needs a file name";
        return false;
      }
    } else if (arg == "--everything") {
      options.saveEverything = true;
    } else if (arg == "--video") {
      options.video = options.saveEverything = true;
    } else if (arg == "--timeout") {
      if (!value(text)) return false;
      char* end = nullptr;
      long seconds = strtol(text.c_str(), &end, 10);
      // The whole text must be a number. For example, "90s" stops at 's' and is rejected. ""
      // leaves end on the terminator and parses as 0, which is below 1 and is also rejected.
      if (*end != '\0' || seconds < 1 || seconds > 3600) {
        error = "--timeout takes seconds from 1 to 3600";
        return false;
      }
      options.timeoutSeconds = static_cast<int>(seconds);
    } else if (arg == "--runs") {
      if (!value(text)) return false;
      char* end = nullptr;
      long runs = strtol(text.c_str(), &end, 10);
      if (*end != '\0' || runs < 1 || runs > 100) {
        error = "--runs takes a count from 1 to 100";
        return false;
      }
      options.runs = static_cast<int>(runs);
    } else if (arg == "--ca") {
      if (!value(options.trustedAuthorities)) return false;
      if (options.trustedAuthorities.empty()) {
        error = "--ca needs a file name";
        return false;
      }
    } else if (arg == "--web10") {
      options.abmMode = 0;
    } else if (arg == "--web20") {
      options.abmMode = 1;
    } else if (!arg.empty() && arg[0] == '-') {
      error = "unknown option " + arg;
      return false;
    } else if (options.url.empty()) {
      options.url = arg;
    } else {
      error = "only one URL can be measured at a time";
      return false;
    }
  }
  // This runs before the URL check, so a bad link setting is reported ahead of "no URL given".
  if (!connectivity::ResolveProfile(options.link, error)) return false;
  if (options.url.empty()) {
    error = "no URL given";
    return false;
  }
  if (options.url.find("://") == std::string::npos) options.url = "http://" + options.url;
  return true;
}

// Inserts "_repeat" before the last extension. For example, "/out/page.har" becomes
// "/out/page_repeat.har", "a.b.har" becomes "a.b_repeat.har", and "page" becomes "page_repeat".
std::string RepeatViewHarFile(const std::string& harFile) {
  const std::filesystem::path path(harFile);
  return (path.parent_path() / (path.stem().string() + "_repeat" + path.extension().string())).string();
}

// The first line holds the column names and the last non-blank line holds the values. A missing
// file or a header-only file returns false. A column that is absent comes back as an empty string,
// because the map's operator[] inserts one.
bool ReadLastPageRecord(const std::string& recordFile, PageSummary& summary) {
  std::ifstream file(recordFile, std::ios::binary);
  std::string header, line, last;
  if (!std::getline(file, header)) return false;
  while (std::getline(file, line)) {
    if (!line.empty() && line != "\r") last = line;
  }
  if (last.empty()) return false;
  auto strip = [](std::string& text) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
  };
  strip(header);
  strip(last);
  std::vector<std::string> names = SplitTabs(header);
  std::vector<std::string> values = SplitTabs(last);
  std::map<std::string, std::string> byName;
  // Pairs names and values up to the shorter list. A duplicated column name keeps its first value.
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) byName.emplace(names[i], values[i]);
  summary.loadTimeMs = byName["Load Time (ms)"];
  summary.firstByteMs = byName["Time to First Byte (ms)"];
  summary.startRenderMs = byName["Time to Start Render (ms)"];
  summary.requests = byName["Requests"];
  summary.bytesIn = byName["Bytes In"];
  summary.resultCode = base::LeadingInt32(byName["Error Code"]);
  return true;
}

// Skips values that are empty or not wholly numeric, and is false if none are left. For an even
// count the median is the truncated mean of the middle two: {100,200,250,400} gives (200+250)/2 =
// 225.
bool SpreadOf(const std::vector<std::string>& values, Spread& spread) {
  std::vector<long> numbers;
  for (const std::string& value : values) {
    char* end = nullptr;
    const long number = strtol(value.c_str(), &end, 10);
    if (!value.empty() && *end == '\0') numbers.push_back(number);
  }
  if (numbers.empty()) return false;
  std::sort(numbers.begin(), numbers.end());
  const size_t middle = numbers.size() / 2;
  spread.median = numbers.size() % 2 == 1 ? numbers[middle] : (numbers[middle - 1] + numbers[middle]) / 2;
  spread.min = numbers.front();
  spread.max = numbers.back();
  return true;
}

// Returns an index into `values`, not into the numeric subset, so it lines up with the runs. Ties
// keep the earlier index: {"300","x","100","200"} with median 150 gives 2. Returns -1 when no
// value is numeric.
int ClosestTo(const std::vector<std::string>& values, long median) {
  int closest = -1;
  long best = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    char* end = nullptr;
    const long number = strtol(values[i].c_str(), &end, 10);
    if (values[i].empty() || *end != '\0') continue;
    const long distance = std::labs(number - median);
    if (closest == -1 || distance < best) {
      closest = static_cast<int>(i);
      best = distance;
    }
  }
  return closest;
}

namespace {

// Each view in a program of its own; a signal to the command is passed on to the running one.
class ProgramRunner : public ViewRunner {
 public:
  // Does nothing while a started program is waiting. If the start fails, next_ stays empty and the
  // next Run returns 1.
  void Prepare() override {
    if (next_) return;
    next_ = std::make_unique<TestProgram>(getenv("LOADPROBE_REGISTRY_DIR"), "");
    std::string error;
    if (!next_->Start(error)) {
      fprintf(stderr, "loadprobe: the test's program could not be started: %s\n", error.c_str());
      next_.reset();
    }
  }

  // Takes the program that was prepared ahead. If TestNotTaken reports the view unclaimed and no
  // stop was asked for, it starts one more program, and that program's exit code replaces the
  // first.
  int Run() override {
    std::unique_ptr<TestProgram> program = std::move(next_);
    if (!program) return 1;
    int code = AwaitExit(*program);
    if (TestNotTaken() && !platform::StopRequested()) {
      // It ended before it took its view (its browser died as the view came, say): another
      // finds the view in the store at its start.
      program = std::make_unique<TestProgram>(getenv("LOADPROBE_REGISTRY_DIR"), "");
      std::string error;
      if (!program->Start(error)) return 1;
      code = AwaitExit(*program);
    }
    return code;
  }

 private:
  // Polls every 100 ms and sends SIGTERM only once. Death by a signal maps to 128 plus its number,
  // so SIGTERM gives 143.
  static int AwaitExit(TestProgram& program) {
    bool passedOn = false;
    while (!program.WaitExit(std::chrono::milliseconds(100))) {
      if (platform::StopRequested() && !passedOn) {
        program.Signal(SIGTERM);
        passedOn = true;
      }
    }
    const int status = program.ExitStatus();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The program started ahead for the next view; it is null when none is waiting.
  std::unique_ptr<TestProgram> next_;
};

// runNumbers runs parallel to runs. Index 0 of the results vector is the first view and index 1 is
// the repeat view.
struct ViewResults {
  std::vector<PageSummary> runs;  // one per run that wrote a page record
  std::vector<int> runNumbers;
};

// One run: each view in a fresh browser, its files named after `base`. Prints a line per
// view; false unless every view succeeded.
bool RunViews(const MeasureOptions& options, ViewRunner& runner, const std::string& base, const std::string& harFile,
              const std::string& label, std::vector<ViewResults>& results, int runNumber) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  bool succeeded = true;
  const int views = options.repeatView ? 2 : 1;
  // A stop request prevents any further view from starting.
  for (int view = 0; view < views && !platform::StopRequested(); ++view) {
    // The link is made with the browser, which the next view's program may start ahead.
    auto configuration = platform::RegistryKey::Create(platform::RegRoot::CurrentUser, store::kConfigurationKey);
    // The link choice is written before Prepare, because Prepare may start the next program.
    if (configuration) connectivity::WriteLinkChoice(*configuration, options.link);
    runner.Prepare();
    auto handOff = platform::RegistryKey::Create(platform::RegRoot::CurrentUser, store::kHandOffKey);
    if (!configuration || !handOff) {
      fprintf(stderr, "loadprobe: cannot write the test settings\n");
      return false;
    }
    configuration->WriteString("OrbiskLog", base);
    configuration->WriteString("EventName", view == 0 ? "First View" : "Repeat View");
    // Cached is 0 for the first view and 1 for the repeat view.
    configuration->WriteDword("Cached", static_cast<uint32_t>(view));
    configuration->WriteDword("Save Everything", options.saveEverything ? 1 : 0);
    configuration->WriteDword("Capture Video", options.video ? 1 : 0);
    configuration->WriteDword("ABM", static_cast<uint32_t>(options.abmMode));
    if (options.trustedAuthorities.empty()) {
      configuration->DeleteValue(store::kTrustedAuthoritiesValue);
    } else {
      configuration->WriteString(store::kTrustedAuthoritiesValue, fs::absolute(options.trustedAuthorities).string());
    }
    // The first view uses harFile as given, and the repeat view uses its "_repeat" name.
    const std::string viewHar = harFile.empty() || view == 0 ? harFile : RepeatViewHarFile(harFile);
    if (!viewHar.empty()) {
      // An archive of an earlier run must not pass for this one's.
      fs::remove(viewHar, ignored);
      configuration->WriteString("HAR File", viewHar);
    }
    handOff->WriteDword(store::kTimeoutValue, static_cast<uint32_t>(options.timeoutSeconds));
    // Deleted before the run so that haveResult is true only if this view's test wrote a result.
    handOff->DeleteValue(store::kResultValue);
    handOff->WriteString(store::kUrlValue, options.url);

    int runCode = runner.Run();
    uint32_t result = 0;
    bool haveResult = handOff->ReadDword(store::kResultValue, result);
    PageSummary summary;
    const std::string viewName = label + (view == 0 ? "first view" : "repeat view");
    // Both views write under the same base, so the last record in the file is read as this view's.
    if (ReadLastPageRecord(base + "_ORBPG.txt", summary)) {
      printf("%s: result %d, load time %s ms, first byte %s ms, start render %s ms, %s requests, %s bytes in\n",
             viewName.c_str(), static_cast<int>(result), summary.loadTimeMs.c_str(), summary.firstByteMs.c_str(),
             summary.startRenderMs.c_str(), summary.requests.c_str(), summary.bytesIn.c_str());
      if (const std::string visual = FormatVisualSummary(base + "_visual.json"); !visual.empty()) {
        printf("%s: %s\n", viewName.c_str(), visual.c_str());
      }
      results[static_cast<size_t>(view)].runs.push_back(summary);
      results[static_cast<size_t>(view)].runNumbers.push_back(runNumber);
    } else if (haveResult) {
      printf("%s: result %d, no page record was written\n", viewName.c_str(), static_cast<int>(result));
    } else {
      printf("%s: the test ended without a result (exit code %d)\n", viewName.c_str(), runCode);
    }
    if (!viewHar.empty()) {
      // An archive asked for and missing fails the view as a failed test does.
      const bool harWritten = fs::exists(viewHar);
      printf("%s: HTTP archive %s\n", viewName.c_str(), harWritten ? viewHar.c_str() : "not written");
      if (!harWritten) succeeded = false;
    }
    // A view succeeds only with a result value, exit code 0 and result 0.
    if (!haveResult || runCode != 0 || result != 0) succeeded = false;
    // The next view's browser starts now that this one's results are written.
    const bool another = view + 1 < views || runNumber < options.runs;
    if (another && !platform::StopRequested()) runner.Prepare();
  }
  return succeeded;
}

// Formats text such as "load time 1200 ms (1100-1500)", or "load time -" when no value is numeric.
std::string SpreadText(const char* name, const std::vector<std::string>& values, const char* unit) {
  Spread spread;
  if (!SpreadOf(values, spread)) return std::string(name) + " -";
  char text[160];
  snprintf(text, sizeof(text), "%s %ld%s (%ld-%ld)", name, spread.median, unit, spread.min, spread.max);
  return text;
}

// The median and spread of each figure of a view over its runs; the run closest to the
// median load time, whose number is returned (0: none).
int PrintSpreads(const char* viewName, const ViewResults& view) {
  std::vector<std::string> load, firstByte, startRender, requests, bytesIn;
  for (const PageSummary& run : view.runs) {
    load.push_back(run.loadTimeMs);
    firstByte.push_back(run.firstByteMs);
    startRender.push_back(run.startRenderMs);
    requests.push_back(run.requests);
    bytesIn.push_back(run.bytesIn);
  }
  printf("%s, median (min-max) of %zu runs: %s, %s, %s, %s, %s\n", viewName, view.runs.size(),
         SpreadText("load time", load, " ms").c_str(), SpreadText("first byte", firstByte, " ms").c_str(),
         SpreadText("start render", startRender, " ms").c_str(), SpreadText("requests", requests, "").c_str(),
         SpreadText("bytes in", bytesIn, "").c_str());
  Spread spread;
  if (!SpreadOf(load, spread)) return 0;
  const int closest = ClosestTo(load, spread.median);
  // load holds one entry per run, in order, so the index chosen maps straight to a run number.
  return closest < 0 ? 0 : view.runNumbers[static_cast<size_t>(closest)];
}

}  // namespace

int RunMeasureCommand(const MeasureOptions& options, ViewRunner& runner) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  std::string folder = options.resultFolder;
  // mkdtemp replaces the XXXXXX in place, which is why the template is a writable string.
  if (folder.empty()) {
    std::string folderTemplate = (fs::temp_directory_path() / "loadprobe-results-XXXXXX").string();
    if (mkdtemp(folderTemplate.data()) == nullptr) {
      perror("loadprobe: cannot create a result folder");
      return 1;
    }
    folder = folderTemplate;
  }
  platform::MakeDirectories(folder, kResultFolderMode);
  // Made absolute because these paths are handed through the value store to the test's program.
  folder = fs::absolute(folder).string();
  std::string base = (fs::path(folder) / kResultBase).string();
  const std::string harFile = options.harFile.empty() ? std::string() : fs::absolute(options.harFile).string();

  auto machine = platform::RegistryKey::Create(platform::RegRoot::LocalMachine, store::kHandOffKey);
  // If the key cannot be opened, this step is skipped.
  if (machine) machine->WriteDword(store::kIncludeHeaderValue, 1);

  // Sized for both views even without --repeat-view, so RunViews can index by view.
  std::vector<ViewResults> results(2);
  bool succeeded = true;
  // A single run writes straight into the folder, while several runs each get a runN subfolder.
  if (options.runs == 1) {
    succeeded = RunViews(options, runner, base, harFile, "", results, 1);
  } else {
    for (int run = 1; run <= options.runs && !platform::StopRequested(); ++run) {
      const fs::path runFolder = fs::path(folder) / ("run" + std::to_string(run));
      platform::MakeDirectories(runFolder.string(), kResultFolderMode);
      // Each run keeps its own archive under the --har file name, and the --har path itself is
      // only filled by the median run's copy below.
      const std::string runHar = harFile.empty() ? std::string() : (runFolder / fs::path(harFile).filename()).string();
      const std::string label = "run " + std::to_string(run) + ", ";
      if (!RunViews(options, runner, (runFolder / kResultBase).string(), runHar, label, results, run)) {
        succeeded = false;
      }
    }
    // The run closest to the median load time of the first view is kept on top.
    const int medianRun = PrintSpreads("first view", results[0]);
    if (options.repeatView) PrintSpreads("repeat view", results[1]);
    if (medianRun != 0) {
      const fs::path runFolder = fs::path(folder) / ("run" + std::to_string(medianRun));
      // Only regular files are copied, overwriting earlier ones, so the runN folders themselves
      // are not copied. Copy errors are ignored.
      for (const auto& entry : fs::directory_iterator(runFolder, ignored)) {
        if (entry.is_regular_file()) {
          fs::copy_file(entry.path(), fs::path(folder) / entry.path().filename(), fs::copy_options::overwrite_existing,
                        ignored);
        }
      }
      if (!harFile.empty()) {
        const fs::path runHar = runFolder / fs::path(harFile).filename();
        std::vector<std::pair<std::string, std::string>> archives = {{runHar.string(), harFile}};
        if (options.repeatView) archives.emplace_back(RepeatViewHarFile(runHar.string()), RepeatViewHarFile(harFile));
        for (const auto& [from, to] : archives) {
          std::error_code copyError;
          // A run archive that cannot be copied, including one that was never written, fails the
          // command.
          if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, copyError)) {
            printf("HTTP archive %s not written: %s\n", to.c_str(),
                   copyError ? copyError.message().c_str() : "the run wrote none");
            succeeded = false;
          }
        }
      }
      printf("median run: %d, its result files copied to %s\n", medianRun, folder.c_str());
    }
  }
  printf("result files: %s\n", folder.c_str());
  // Any failed view in any run gives exit code 1.
  return succeeded ? 0 : 1;
}

int RunMeasureCommand(const MeasureOptions& options) {
  // A private value store: a person's test never disturbs a controller's settings. It
  // holds the browser's profile too, and goes when the command ends.
  std::string privateStore;
  // If the variable is already set, that store is used and privateStore stays empty, so nothing is
  // removed afterwards.
  if (getenv("LOADPROBE_REGISTRY_DIR") == nullptr) {
    std::string error;
    const std::string storeFolder =
        browser::MakeProcessFolder(std::filesystem::temp_directory_path().string(), kPrivateStorePrefix, error);
    if (storeFolder.empty()) {
      fprintf(stderr, "loadprobe: cannot create a private value store: %s\n", error.c_str());
      return 1;
    }
    privateStore = storeFolder;
    setenv("LOADPROBE_REGISTRY_DIR", storeFolder.c_str(), 1);
  }
  // Declared before runner, so it is destroyed after runner.
  const FolderRemovedAtEnd removePrivateStore(privateStore);
  // Its programs end before their store goes.
  ProgramRunner runner;
  return RunMeasureCommand(options, runner);
}
