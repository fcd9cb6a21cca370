// The person-at-a-shell form of a test: its options and the summary it reads back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
  };
  for (const auto& c : cases) {
    MeasureOptions options;
    std::string error;
    EXPECT_EQ(ParseMeasureOptions(c.args, options, error), c.ok) << testing::PrintToString(c.args);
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

TEST(MeasureOptionsTest, ARepeatViewsArchiveGoesBesideTheFirst) {
  EXPECT_EQ(RepeatViewHarFile("/out/page.har"), "/out/page_repeat.har");
  EXPECT_EQ(RepeatViewHarFile("/out/page"), "/out/page_repeat");
  EXPECT_EQ(RepeatViewHarFile("/out/v1.2/page.json.har"), "/out/v1.2/page.json_repeat.har");
}

TEST(PageSummaryTest, ReadsTheLastRecordByColumnName) {
  auto path = std::filesystem::temp_directory_path() / ("summary-" + std::to_string(getpid()) + "_ORBPG.txt");
  {
    std::ofstream file(path, std::ios::binary);
    file << "Date\tLoad Time (ms)\tTime to First Byte (ms)\tRequests\tBytes In\tError Code\tTime to Start Render (ms)\r\n"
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
  EXPECT_FALSE(ReadLastPageRecord(path.string(), summary));
}

}  // namespace
