// The end of a measurement: which files are written under which names, the records'
// header rules, "Result" for the controller and the step that follows.
#include <algorithm>
#include <set>

#include "tests/report/reporting_harness.h"

namespace report_test {
namespace {

namespace fs = std::filesystem;
// The status bit pattern as a negative int32_t, so it fits the signed navigation code
// DocumentComplete takes; cast back to uint32_t, it equals the Result read from the hand-off key.
constexpr int32_t kResourceNotFound = static_cast<int32_t>(0x800C0005);

// Adds a standard finished page and a listing of what SaveResults left in the result folder to
// ReportingTest's harness.
class SaveResultsTest : public ReportingTest {
 protected:
  // A one-request page whose document completed; SaveResults comes next.
  void LoadPage(int32_t status = 200) {
    StartMeasuredPage();
    // One base-page request from 0 to 100 ms, with send and first byte in between, ends well
    // before the document completes at 300 ms.
    AddTrackedRequest(
        {.status = status, .startMs = 0, .sendMs = 10, .firstByteMs = 60, .endMs = 100, .basePage = true});
    CompleteDocumentAt(300);
  }

  // Names of the files in the result folder, relative to it. The Page Speed file is
  // the Page Speed part's own and is left out.
  std::set<std::string> ResultFiles() const {
    std::set<std::string> names;
    // recursive_directory_iterator throws on a missing folder, and cases that write nothing may
    // leave none.
    if (!fs::exists(results)) return names;
    for (const auto& entry : fs::recursive_directory_iterator(results)) {
      // Relative names keep the expectations independent of where the harness puts the result
      // folder.
      const std::string name = fs::relative(entry.path(), results).string();
      // Directories such as run1 are not listed; only files count.
      if (entry.is_regular_file() && !name.ends_with("_pagespeed.txt")) names.insert(name);
    }
    return names;
  }
};

TEST_F(SaveResultsTest, ControllerRunWritesTheFileSetAndCloses) {
  WriteConfiguration("Save Everything", 1);
  LoadPage();
  const int64_t start = engine->startTime;
  constexpr int64_t kMs = platform::kTicksPerMs;
  // Times are ticks, and the status file turns them into milliseconds after startTime, so start +
  // 20 ms prints 20. The line stamped before the start does not appear.
  engine->statusTexts = {{"Opening page...", start - kMs},
                         {"Waiting for www.example.test...", start + 20 * kMs},
                         {"Done", start + 300 * kMs}};
  // The CSV prints CPU with two decimals, so 37.5 becomes 37.50 and 3.14159 becomes 3.14, while
  // the integer fields stay as given.
  engine->progressSamples = {{100, start + 100 * kMs, 409600, 37.5, 81234},
                             {200, start + 200 * kMs, 0, 3.14159, 81240}};
  // With exitWhenDone the run ends after saving: the browser quits, window 100 closes and the
  // engine is no longer available.
  engine->exitWhenDone = true;

  engine->SaveResults();

  // Save Everything gives the full set of ten files, each named from base with a suffix.
  EXPECT_EQ(ResultFiles(),
            (std::set<std::string>{"run1/test_1_ORBPG.txt", "run1/test_1_ORBTR.txt", "run1/test_1_report.txt",
                                   "run1/test_1_status.txt", "run1/test_1_progress.csv", "run1/test_1_devtools.json",
                                   "run1/test_1.har", "run1/test_1_visual.json", "run1/test_1_waterfall.png",
                                   "run1/test_1_checklist.png"}));
  EXPECT_EQ(ReadFile(base + "_report.txt"), "report of http://www.example.test/index.html\n");
  EXPECT_EQ(ReadFile(base + "_status.txt"), "20\tWaiting for www.example.test...\r\n300\tDone\r\n");
  EXPECT_EQ(ReadFile(base + "_progress.csv"),
            "Offset Time (ms),Bandwidth In (kbps),CPU Utilization (%),Memory Use (KB)\r\n"
            "100,409600,37.50,81234\r\n"
            "200,0,3.14,81240\r\n");
  EXPECT_EQ(Lines(ReadFile(PagePath())).size(), 2u);  // header and the page
  EXPECT_EQ(Lines(ReadFile(RequestPath())).size(), 2u);
  // A page answered with 200 leaves 0 as the controller's Result.
  EXPECT_EQ(HandOffValue("Result"), 0u);
  EXPECT_EQ(browser->quits, 1);
  EXPECT_EQ(windows.closed, (std::vector<browser::WindowHandle>{100}));
  EXPECT_EQ(engine->available, 0);
  EXPECT_EQ(engine->events.size(), 0u);  // the engine was reset
}

TEST_F(SaveResultsTest, StepSuffixesNameTheArtefactsButNotTheRecords) {
  struct Case {
    const char* name;
    bool xmlActive;
    bool scripted;
    uint32_t steps;
    std::set<std::string> artefacts;
  };
  // The report file is numbered whenever more than one step has started. The other artefacts take
  // the step number before their suffix only while an XML script is active, as the text script's
  // third step shows.
  const Case cases[] = {
      {"first XML step",
       true,
       false,
       1,
       {"run1/test_1_report.txt", "run1/test_1_status.txt", "run1/test_1_progress.csv", "run1/test_1_devtools.json",
        "run1/test_1.har", "run1/test_1_visual.json", "run1/test_1_waterfall.png", "run1/test_1_checklist.png"}},
      {"second XML step",
       true,
       false,
       2,
       {"run1/test_1_report_2.txt", "run1/test_1_2_status.txt", "run1/test_1_2_progress.csv",
        "run1/test_1_2_devtools.json", "run1/test_1_2.har", "run1/test_1_2_visual.json", "run1/test_1_2_waterfall.png",
        "run1/test_1_2_checklist.png"}},
      {"third text script step",
       false,
       true,
       3,
       {"run1/test_1_report_3.txt", "run1/test_1_status.txt", "run1/test_1_progress.csv", "run1/test_1_devtools.json",
        "run1/test_1.har", "run1/test_1_visual.json", "run1/test_1_waterfall.png", "run1/test_1_checklist.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, so ResultFiles shows only its own files.
    fs::remove_all(results);
    WriteConfiguration("Save Everything", 1);
    LoadPage();
    engine->statusTexts = {{"Done", now}};
    engine->progressSamples = {{100, now, 0, 0.0, 1}};
    engine->xmlActive = c.xmlActive;
    engine->scripted = c.scripted;
    // stepsStarted is the number that appears in the suffixes.
    engine->stepsStarted = c.steps;
    engine->SaveResults();
    std::set<std::string> expected = c.artefacts;
    expected.insert({"run1/test_1_ORBPG.txt", "run1/test_1_ORBTR.txt"});  // never numbered
    EXPECT_EQ(ResultFiles(), expected);
    // Dropping the engine makes the next LoadPage begin with a new one.
    engine.reset();
  }
}

// A page whose records have nowhere to go is no success, whatever it answered.
TEST_F(SaveResultsTest, EmptyBaseNameWritesTheResultAsRecordsNotWritten) {
  WriteConfiguration("Save Everything", 1);
  LoadPage(500);
  // With no base name there is no path for the records, so nothing is written and Result is 99995,
  // the same code an unwritable folder gives.
  engine->resultBase.clear();
  engine->statusTexts = {{"Done", now}};
  engine->SaveResults();
  EXPECT_TRUE(ResultFiles().empty());
  EXPECT_EQ(HandOffValue("Result"), 99995u);
  // Without exitWhenDone the engine stays available after the failure.
  EXPECT_EQ(engine->available, 1);
}

TEST_F(SaveResultsTest, ResourceNotFoundOnTheOnlyRequestAppendsNoRecord) {
  struct Case {
    const char* name;
    int32_t navigationCode;
    int requests;
    bool saveEverything;
    bool records;
  };
  // Only the first case drops the page record: kResourceNotFound on a page of a single request
  // with Save Everything off. A second request, Save Everything or a different browser code each
  // bring the record back.
  const Case cases[] = {
      {"one failed request", kResourceNotFound, 1, false, false},
      {"two requests", kResourceNotFound, 2, false, true},
      {"save everything", kResourceNotFound, 1, true, true},
      {"another browser error", 12029, 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(results);
    WriteConfiguration("Save Everything", c.saveEverything ? 1 : 0);
    StartMeasuredPage();
    for (int i = 0; i < c.requests; ++i) {
      // Requests start 10 ms apart, each lasts 5 ms with status -1, and each closes at the current
      // tick.
      AddTrackedRequest({.status = -1, .startMs = i * 10, .endMs = i * 10 + 5})->closeTime = now;
    }
    // The document completes 100 ms after the start, after the last request has ended.
    now = engine->startTime + 100 * platform::kTicksPerMs;
    engine->DocumentComplete("http://www.example.test/index.html", c.navigationCode);
    engine->SaveResults();
    EXPECT_EQ(fs::exists(PagePath()), c.records);
    // Result is the navigation code in every case, whether or not a record was written.
    EXPECT_EQ(HandOffValue("Result"), static_cast<uint32_t>(c.navigationCode));
    engine.reset();
  }
}

TEST_F(SaveResultsTest, FailedPagesGetRequestRecordsWithoutObjectData) {
  struct Case {
    const char* name;
    int32_t status;
    bool documentComplete;
    bool requestRecords;
    const char* includesObjectData;
  };
  // A 404 still completes the document and behaves like success here. Only the timed-out page,
  // which never completes, gets a request record, and its page record has field 35 set.
  const Case cases[] = {
      {"success", 200, true, false, "0"},
      {"content error", 404, true, false, "0"},
      {"timed out", 200, false, true, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(results);
    WriteConfiguration("Include Object Data", 0);
    StartMeasuredPage();
    AddTrackedRequest(
        {.status = c.status, .startMs = 0, .sendMs = 5, .firstByteMs = 20, .endMs = 40, .basePage = true});
    if (c.documentComplete) {
      CompleteDocumentAt(100);
    } else {
      // Instead of CompleteDocumentAt, the page ends at now with a timed-out status.
      engine->endTime = now;
      engine->pageStatus = PageStatus::kTimedOut;
    }
    engine->SaveResults();
    EXPECT_EQ(fs::exists(RequestPath()), c.requestRecords);
    if (c.requestRecords) {
      // The file has one line and no header, since Save Everything is not set.
      EXPECT_EQ(Lines(ReadFile(RequestPath())).size(), 1u);
    }
    EXPECT_EQ(LastRecord(ReadFile(PagePath())).at(35), c.includesObjectData);
    engine.reset();
  }
}

TEST_F(SaveResultsTest, HeaderLineOnlyInAnEmptyFileAndOnlyWhenAskedFor) {
  struct Case {
    const char* name;
    bool saveEverything;
    bool includeHeader;
    size_t linesAfterTwoPages;
    bool headerFirst;
  };
  // Two pages are appended to the same files. Either setting adds one header line, written only
  // while the file is empty, so the count becomes 3 instead of 2.
  const Case cases[] = {
      {"neither", false, false, 2, false},
      {"save everything", true, false, 3, true},
      {"include header", false, true, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(results);
    // Include Header comes from a value under the local machine root, not from WriteConfiguration.
    platform::RegistryKey::Create(platform::RegRoot::LocalMachine, "SOFTWARE\\Talvor\\Orbisk")
        ->WriteDword("Include Header", c.includeHeader ? 1 : 0);
    for (int page = 0; page < 2; ++page) {
      WriteConfiguration("Save Everything", c.saveEverything ? 1 : 0);
      WriteConfigurationText("EventName", "page " + std::to_string(page));
      LoadPage();
      engine->SaveResults();
      // Each page is saved by its own engine, so the second page finds a file that already has
      // content.
      engine.reset();
    }
    const auto lines = Lines(ReadFile(PagePath()));
    ASSERT_EQ(lines.size(), c.linesAfterTwoPages);
    EXPECT_EQ(lines[0].starts_with("Date\tTime\t"), c.headerFirst);
    // With one request per page, the request file has the same number of lines.
    EXPECT_EQ(Lines(ReadFile(RequestPath())).size(), c.linesAfterTwoPages);
  }
}

TEST_F(SaveResultsTest, ASecondCallWritesNothingMore) {
  LoadPage();
  engine->SaveResults();
  const std::string records = ReadFile(PagePath());
  // Deleting the value lets the second call show whether it would write a Result again.
  platform::RegistryKey::Open(platform::RegRoot::CurrentUser, kHandOffKey)->DeleteValue("Result");
  engine->SaveResults();
  EXPECT_EQ(ReadFile(PagePath()), records);
  // 0xFFFFFFFF here shows that the deleted value was not written back.
  EXPECT_EQ(HandOffValue("Result"), 0xFFFFFFFFu);
}

// The requests the tracker refuses reach the text report the controller reads.
TEST_F(SaveResultsTest, TheReportListsTheRequestsTheTrackerBlocked) {
  LoadPage();
  // blockList matches tracker.js, and with blockads on, the ad list catches the banner path.
  engine->networkSettings.blockList = {"tracker.js"};
  engine->networkSettings.blockads = true;
  engine->adBlockList = {"/banner/"};
  // Connection handle 7 is tied to the host, so requests opened on it report full URLs with that
  // host.
  engine->AfterInternetConnect(7, "www.example.test", 0);
  for (std::string object : {"/tracker.js", "/banner/top.png"}) {
    uint32_t flags = 0;
    bool blocked = false;
    // A blocked request gets no request handle and has blocked set.
    EXPECT_EQ(engine->BeforeHttpOpenRequest(7, "GET", object, "HTTP/1.1", "", "", flags, 0, blocked), nullptr);
    EXPECT_TRUE(blocked) << object;
  }

  std::string report;
  // The qualified call runs CVeltraneReporting's GenerateReport itself, not an override in the
  // engine's own class.
  engine->CVeltraneReporting::GenerateReport(report);

  EXPECT_NE(report.find("\r\nBlocked Requests:\r\nhttp://www.example.test/tracker.js\r\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("\r\nBlocked Ad Requests:\r\nhttp://www.example.test/banner/top.png\r\n"), std::string::npos)
      << report;
}

// A result folder that cannot be made never reports a success the controller would
// look for records of.
TEST_F(SaveResultsTest, RecordsThatCannotBeWrittenGiveTheirOwnResult) {
  // A folder under /proc cannot be created, so writing the records fails.
  base = "/proc/loadprobe-none/run1/test_1";
  LoadPage();
  engine->SaveResults();
  EXPECT_EQ(HandOffValue("Result"), 99995u);
  // The failure is also logged with the base path.
  EXPECT_TRUE(LogHas("The records of '/proc/loadprobe-none/run1/test_1' could not be written"));
}

TEST_F(SaveResultsTest, HandRunPagesAreShownNotWritten) {
  LoadPage(404);
  // interactive marks a hand-run page: results go to the watch page instead of files, and no
  // Result is handed off.
  engine->interactive = true;
  engine->SaveResults();
  EXPECT_TRUE(ResultFiles().empty());
  EXPECT_EQ(HandOffValue("Result"), 0xFFFFFFFFu);
  EXPECT_TRUE(windows.closed.empty());

  // The reset deleted the records; the watch page shows the copies taken before it.
  EXPECT_TRUE(engine->events.empty());
  const watch::Snapshot shown = engine->State().Get();
  EXPECT_FALSE(shown.measuring);
  EXPECT_TRUE(shown.resultTabs);
  // A page answered with 404 gives 99999, the same code the text script test saves for it.
  EXPECT_EQ(shown.resultCode, 99999);
  const auto request = std::find_if(shown.rows.begin(), shown.rows.end(), [](const watch::WaterfallRow& row) {
    return row.kind == watch::RowKind::kRequest;
  });
  ASSERT_NE(request, shown.rows.end());
  EXPECT_EQ(request->status, 404);
  // requestTexts is keyed by the row's number.
  ASSERT_TRUE(shown.requestTexts.count(request->number));
  EXPECT_NE(shown.requestTexts.at(request->number).details.find("Result code: 404"), std::string::npos);
  // rfind from position 0 checks the prefix, so the load details hold the text report.
  EXPECT_EQ(shown.loadDetails.rfind("report of ", 0), 0u);
  EXPECT_EQ(engine->available, 1) << "the person's next test may start";
}

TEST_F(SaveResultsTest, ATextScriptContinuesWithTheStepResult) {
  struct Case {
    const char* name;
    int32_t pageStatus;
    int32_t earlierScriptResult;  // left by an earlier step whose failure was ignored
    uint32_t savedResult;
    int32_t scriptResult;
  };
  // The saved Result follows this page alone. scriptResult keeps the earlier ignored failure, and
  // with ignoreErrors on, this page's 404 does not set it.
  const Case cases[] = {
      {"clean page", 200, 0, 0, 0},
      {"page with an error response", 404, 0, 99999, 0},
      {"clean page after an ignored failure", 200, 12029, 0, 12029},
  };
  for (const Case& c : cases) {
    // Each case starts from a new engine.
    engine.reset();
    LoadPage(c.pageStatus);
    engine->scripted = true;
    engine->scriptRunning = true;
    engine->ignoreErrors = true;
    engine->scriptResult = c.earlierScriptResult;
    // One pending step; its removal shows that SaveResults went on to the next step.
    engine->scriptSteps = {{"sleep", "1", ""}};
    // Cleared first so the check below shows that SaveResults makes the engine available again.
    engine->available = false;
    engine->SaveResults();
    EXPECT_EQ(HandOffValue("Result"), c.savedResult) << c.name;
    EXPECT_EQ(engine->scriptResult, c.scriptResult) << c.name;
    EXPECT_TRUE(engine->scriptSteps.empty()) << c.name << ": the next step ran";
    EXPECT_TRUE(engine->scriptRunning) << c.name << ": it waits for its timer";
    EXPECT_EQ(engine->available, 1) << c.name;
    // resultCode is cleared for the next step while the window stays open.
    EXPECT_EQ(engine->resultCode, 0) << c.name;
    EXPECT_TRUE(windows.closed.empty()) << c.name;
  }
}

TEST_F(SaveResultsTest, LoggingSwitchedOffByTheScriptWritesNoRecords) {
  LoadPage();
  engine->scripted = true;
  // The script has turned logging off, so records are skipped but the controller still gets a
  // Result.
  engine->logData = false;
  engine->SaveResults();
  EXPECT_FALSE(fs::exists(PagePath()));
  EXPECT_EQ(HandOffValue("Result"), 0u);
}

}  // namespace
}  // namespace report_test
