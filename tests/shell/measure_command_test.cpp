// The person-at-a-shell form of a test: its options and the summary it reads back.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/store_names.h"
#include "platform/registry.h"
#include "shell/measure_command.h"

namespace {

TEST(MeasureOptionsTest, ArgumentsBecomeSettingsOrAClearError) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string url;
    int timeout;
    int abm;
    bool everything;
    std::string error;
    // Defaults to empty so cases without --har expect no archive file.
    std::string har = "";
  } cases[] = {
      {{"example.test"}, true, "http://example.test", 240, 1, false, ""},
      {{"a.test", "--har", "out/page.har"}, true, "http://a.test", 240, 1, false, "", "out/page.har"},
      {{"a.test", "--har"}, false, "", 0, 0, false, "--har needs a value"},
      {{"a.test", "--har", ""}, false, "", 0, 0, false, "--har needs a file name"},
      {{"https://a.test/", "--timeout", "30", "--web10", "--video"}, true, "https://a.test/", 30, 0, true, ""},
      {{"--everything", "http://a.test/"}, true, "http://a.test/", 240, 1, true, ""},
      {{}, false, "", 0, 0, false, "no URL given"},
      {{"a.test", "b.test"}, false, "", 0, 0, false, "only one URL can be measured at a time"},
      {{"a.test", "--timeout"}, false, "", 0, 0, false, "--timeout needs a value"},
      {{"a.test", "--timeout", "0"}, false, "", 0, 0, false, "--timeout takes seconds from 1 to 3600"},
      {{"a.test", "--timeout", "9x"}, false, "", 0, 0, false, "--timeout takes seconds from 1 to 3600"},
      {{"a.test", "--fast"}, false, "", 0, 0, false, "unknown option --fast"},
      {{"a.test", "--runs", "0"}, false, "", 0, 0, false, "--runs takes a count from 1 to 100"},
      {{"a.test", "--runs", "101"}, false, "", 0, 0, false, "--runs takes a count from 1 to 100"},
      {{"a.test", "--runs"}, false, "", 0, 0, false, "--runs needs a value"},
      {{"a.t", "--connectivity", "3G", "--connectivity-engine", "browser"}, true, "http://a.t", 240, 1, false, ""},
      {{"a.test", "--rtt", "150", "--loss", "2"}, true, "http://a.test", 240, 1, false, ""},
      {{"a.test", "--connectivity", "Dialup"}, false, "", 0, 0, false, "unknown connectivity \"Dialup\""},
      {{"a.test", "--connectivity", "3G", "--rtt", "100"},
       false,
       "",
       0,
       0,
       false,
       "figures (down, up, RTT, loss) go with the Custom connectivity, not with 3G"},
      {{"a.test", "--down", "fast"}, false, "", 0, 0, false, "--down takes kbit/s"},
  };
  for (const auto& c : cases) {
    MeasureOptions options;
    std::string error;
    EXPECT_EQ(ParseMeasureOptions(c.args, options, error), c.ok) << testing::PrintToString(c.args);
    // Settings are compared only on success; a failing case is checked by its error text alone.
    if (c.ok) {
      EXPECT_EQ(options.url, c.url);
      EXPECT_EQ(options.timeoutSeconds, c.timeout);
      EXPECT_EQ(options.abmMode, c.abm);
      EXPECT_EQ(options.saveEverything, c.everything);
      EXPECT_EQ(options.harFile, c.har);
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

// "_repeat" goes before the last dot of the file name only. Dots in folders ("v1.2") are ignored,
// "page.json.har" becomes "page.json_repeat.har", and a name with no dot just gains the suffix.
TEST(MeasureOptionsTest, ARepeatViewsArchiveGoesBesideTheFirst) {
  EXPECT_EQ(RepeatViewHarFile("/out/page.har"), "/out/page_repeat.har");
  EXPECT_EQ(RepeatViewHarFile("/out/page"), "/out/page_repeat");
  EXPECT_EQ(RepeatViewHarFile("/out/v1.2/page.json.har"), "/out/v1.2/page.json_repeat.har");
}

TEST(PageSummaryTest, ReadsTheLastRecordByColumnName) {
  // The process id in the name keeps parallel test runs from sharing one file.
  auto path = std::filesystem::temp_directory_path() / ("summary-" + std::to_string(getpid()) + "_ORBPG.txt");
  {
    std::ofstream file(path, std::ios::binary);
    // Columns are found by header name, so the leading Date column does not shift them. The last
    // record is the one before the final line break. Error Code is turned into an int, and the
    // other fields are kept as text.
    file << "Date\tLoad Time (ms)\tTime to First Byte (ms)\tRequests\tBytes In\tError Code\tTime to Start Render "
            "(ms)\r\n"
         << "1/1/2026\t900\t100\t3\t5000\t0\t300\r\n"
         << "1/1/2026\t1200\t150\t4\t6000\t404\t0\r\n";
  }
  PageSummary summary;
  ASSERT_TRUE(ReadLastPageRecord(path.string(), summary));
  EXPECT_EQ(summary.loadTimeMs, "1200");
  EXPECT_EQ(summary.firstByteMs, "150");
  EXPECT_EQ(summary.requests, "4");
  EXPECT_EQ(summary.bytesIn, "6000");
  EXPECT_EQ(summary.startRenderMs, "0");
  EXPECT_EQ(summary.resultCode, 404);
  std::filesystem::remove(path);
  // Once the file is removed, reading fails and returns false.
  EXPECT_FALSE(ReadLastPageRecord(path.string(), summary));
}

// Entries that are empty or not numbers are skipped; with no number left, SpreadOf returns false.
// An even count takes the mean of the middle two: 700, 800, 900, 1000 gives (800+900)/2 = 850.
// ClosestTo returns an index into the unfiltered list, so "500" in the third case is 2. Both 900
// and 800 are 50 away from 850, and the first one wins.
TEST(SpreadTest, MedianAndRangeOfTheNumbersAndTheRunClosestToTheMedian) {
  struct Case {
    std::vector<std::string> values;
    bool any;
    long median, min, max;
    int closest;
  } cases[] = {
      {{"900", "700", "1000"}, true, 900, 700, 1000, 0},
      {{"900", "700", "1000", "800"}, true, 850, 700, 1000, 0},  // 900 and 800 tie: the first
      {{"", "x", "500"}, true, 500, 500, 500, 2},
      {{"", "-"}, false, 0, 0, 0, -1},
      {{}, false, 0, 0, 0, -1},
  };
  for (const auto& c : cases) {
    Spread spread;
    ASSERT_EQ(SpreadOf(c.values, spread), c.any) << testing::PrintToString(c.values);
    if (!c.any) continue;
    EXPECT_EQ(spread.median, c.median);
    EXPECT_EQ(spread.min, c.min);
    EXPECT_EQ(spread.max, c.max);
    EXPECT_EQ(ClosestTo(c.values, spread.median), c.closest);
  }
}

// A run of the program as the command starts it: it writes a page record of the next load
// time after the base it was handed, and its result.
std::vector<int> loadTimes;
// Shared with the fake runs: each FakeRun reads loadTimes at this index and then increments it, so
// the list must be longer than the calls a test makes.
size_t runsMade = 0;
int FakeRun() {
  std::string base;
  // The base name for the output files is read from the configuration's OrbiskLog value, the one
  // the command sets before each run.
  platform::RegistryKey::Open(platform::RegRoot::CurrentUser, store::kConfigurationKey)
      ->ReadString("OrbiskLog", 4096, base);
  std::ofstream(base + "_ORBPG.txt", std::ios::binary)
      << "Load Time (ms)\tTime to First Byte (ms)\tRequests\tBytes In\tError Code\tTime to Start Render (ms)\r\n"
      << loadTimes[runsMade] << "\t" << 10 + runsMade << "\t3\t5000\t0\t300\r\n";
  // The run index lets a test tell which run's files ended up on top.
  std::ofstream(base + "_run.txt") << runsMade;
  ++runsMade;
  // A Result of 0 marks the run as successful.
  platform::RegistryKey::Create(platform::RegRoot::CurrentUser, store::kHandOffKey)->WriteDword(store::kResultValue, 0);
  return 0;
}

// The program's run that also writes the HTTP archive it was asked for, where it can.
int FakeRunWithArchive() {
  std::string har;
  platform::RegistryKey::Open(platform::RegRoot::CurrentUser, store::kConfigurationKey)
      ->ReadString("HAR File", 4096, har);
  // Writes only when a HAR file is set. An ofstream into a missing folder opens nothing, so no
  // file appears and the command has to notice.
  if (!har.empty()) std::ofstream(har) << "{}";
  return FakeRun();
}

// Runs each view with one of the functions above; the runs made when each program was
// prepared.
class FakeRunner : public ViewRunner {
 public:
  explicit FakeRunner(int (*run)()) : run_(run) {}
  // Records the finished-run count only on the first Prepare before each Run, so repeated Prepare
  // calls count once.
  void Prepare() override {
    if (!prepared_) preparedAfter.push_back(runsMade);
    prepared_ = true;
  }
  // Fails the test if Run is reached without a Prepare, then clears the flag so the next view must
  // be prepared again.
  int Run() override {
    EXPECT_TRUE(prepared_) << "each view's program is prepared before it runs";
    prepared_ = false;
    return run_();
  }
  std::vector<size_t> preparedAfter;

 private:
  int (*run_)();
  bool prepared_ = false;
};

TEST(MeasureRunsTest, AnArchiveThatCannotBeWrittenFailsTheCommand) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("measure-har-" + std::to_string(getpid()));
  struct Case {
    const char* name;
    int runs;
    bool repeatView;
    bool writable;
    int exitCode;
  };
  const Case cases[] = {
      {"one run", 1, false, true, 0},
      {"one run, missing folder", 1, false, false, 1},
      {"one run with a repeat view, missing folder", 1, true, false, 1},
      {"three runs", 3, false, true, 0},
      {"three runs, missing folder", 3, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files from the previous case are removed so existence checks see only this case.
    fs::remove_all(root);
    fs::create_directories(root / "store");
    setenv("LOADPROBE_REGISTRY_DIR", (root / "store").c_str(), 1);
    // FakeRun indexes this list once per program run, so it holds more entries than any case
    // makes.
    loadTimes = {1000, 1000, 1000, 1000, 1000, 1000};
    runsMade = 0;
    MeasureOptions options;
    options.url = "http://a.test/";
    options.resultFolder = (root / "out").string();
    options.runs = c.runs;
    options.repeatView = c.repeatView;
    options.harFile = (root / (c.writable ? "out" : "missing") / "page.har").string();
    // Stdout is captured to look for the "not written" report.
    testing::internal::CaptureStdout();
    FakeRunner runner(FakeRunWithArchive);
    EXPECT_EQ(RunMeasureCommand(options, runner), c.exitCode);
    const std::string printed = testing::internal::GetCapturedStdout();
    // A writable path must hold the archive; otherwise the file is absent, the exit code is 1 and
    // "not written" is printed.
    EXPECT_EQ(fs::exists(options.harFile), c.writable) << printed;
    EXPECT_EQ(printed.find("not written") != std::string::npos, !c.writable) << printed;
  }
  unsetenv("LOADPROBE_REGISTRY_DIR");
  fs::remove_all(root);
}

TEST(MeasureRunsTest, EveryRunKeepsItsFilesAndTheRunClosestToTheMedianIsOnTop) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("measure-runs-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "store");
  setenv("LOADPROBE_REGISTRY_DIR", (root / "store").c_str(), 1);
  // Sorted, these are 800, 990, 1010, 1200, 3000, so the median is 1010. That is the third run
  // (index 2), which "median run: 3" reports counting from one.
  loadTimes = {1200, 800, 1010, 990, 3000};
  runsMade = 0;
  MeasureOptions options;
  options.url = "http://a.test/";
  options.resultFolder = (root / "out").string();
  options.runs = 5;
  testing::internal::CaptureStdout();
  FakeRunner runner(FakeRun);
  EXPECT_EQ(RunMeasureCommand(options, runner), 0);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(runsMade, 5u);
  // Each program but the first starts once the run before it has ended, and none is left
  // waiting after the last.
  EXPECT_EQ(runner.preparedAfter, (std::vector<size_t>{0, 1, 2, 3, 4}));
  for (int run = 1; run <= 5; ++run) {
    // Every run keeps its own files in its own runN folder, numbered from one.
    EXPECT_TRUE(fs::exists(root / "out" / ("run" + std::to_string(run)) / "loadprobe_ORBPG.txt")) << run;
  }
  EXPECT_NE(printed.find("first view, median (min-max) of 5 runs: load time 1010 ms (800-3000), first byte 12 ms "
                         "(10-14), start render 300 ms (300-300), requests 3 (3-3), bytes in 5000 (5000-5000)"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("median run: 3,"), std::string::npos) << printed;
  std::ifstream top(root / "out" / "loadprobe_run.txt");
  // 99 is a value no run writes, so the check cannot pass when nothing is read.
  size_t kept = 99;
  top >> kept;
  EXPECT_EQ(kept, 2u) << "the third run's files are on top";
  unsetenv("LOADPROBE_REGISTRY_DIR");
  fs::remove_all(root);
}

}  // namespace
