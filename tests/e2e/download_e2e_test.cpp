// A URL that answers with a file to save never stops a test: the browser saves it
// silently, the page waits for it, the last download of the test is kept as "test2" in the
// runtime folder, and a download the browser gives up on is fetched into its cache.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "e2e_harness.h"
#include "test_site.h"

namespace {

namespace fs = std::filesystem;
using e2e_test::LeftRunning;
using e2e_test::Number;
using e2e_test::SiteRequestsFor;
using loadprobe::test_site::LogEntry;
using loadprobe::test_site::TestSite;

constexpr uint32_t kTimeoutSeconds = 30;
constexpr auto kBound = std::chrono::seconds(kTimeoutSeconds + 10);

class DownloadTest : public e2e_test::LoadprobeTest {
 protected:
  DownloadTest() : LoadprobeTest("loadprobe-download") {}

  void SetUp() override {
    LoadprobeTest::SetUp();
    // The browser's default download folder would be under the home folder.
    fs::create_directories(root / "home");
    if (const char* home = getenv("HOME")) savedHome_ = home;
    setenv("HOME", (root / "home").c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", savedHome_.c_str(), 1);
    LoadprobeTest::TearDown();
  }

  int RunTest(const std::string& url, uint32_t fileDownload = 0) {
    WriteHandOff(url, 0, kTimeoutSeconds);
    if (fileDownload != 0) HandOff().WriteDword("File Download", fileDownload);
    return WaitExit(Start(), kBound);
  }

  fs::path LastDownload() const { return root / "runtime" / "test2"; }

  static std::string Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Nothing of a test may land outside its result and runtime folders.
  void ExpectNothingInTheHomeFolder() const {
    EXPECT_FALSE(fs::exists(root / "home" / "Downloads")) << "the browser saved into the home folder";
  }

  static const LogEntry* Find(const std::vector<LogEntry>& log, const std::string& type, const std::string& target) {
    for (const auto& entry : log) {
      if (entry.type == type && entry.line.find(target) != std::string::npos) return &entry;
    }
    return nullptr;
  }

 private:
  std::string savedHome_;
};

TEST_F(DownloadTest, AFileToSaveIsKeptAndThePageEndsAfterItsLastByte) {
  TestSite site;
  const std::string target = "/download/300000?ms=2000";
  EXPECT_EQ(RunTest(site.HttpUrl(target)), 0);
  EXPECT_EQ(Result(), 0u);
  EXPECT_EQ(Read(LastDownload()), site.Fetch("/download/300000")) << "test2 holds the bytes served";
  EXPECT_EQ(fs::status(LastDownload()).permissions() & fs::perms::others_write, fs::perms::none);

  const auto pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  const auto log = site.ReadLog();
  const LogEntry* request = Find(log, "request", target);
  const LogEntry* lastByte = Find(log, "body_sent", target);
  ASSERT_TRUE(request != nullptr && lastByte != nullptr);
  // The measurement starts before the request arrives, so a page that ended after the
  // download's last byte has an end at least this far from its start.
  EXPECT_GE(Number(pages[0], "Activity Time(ms)"), (lastByte->epoch_us - request->epoch_us) / 1000);
  ExpectNothingInTheHomeFolder();
  EXPECT_FALSE(LeftRunning(root));
}

TEST_F(DownloadTest, TheSecondOfTwoDownloadsIsKept) {
  TestSite site;
  EXPECT_EQ(RunTest(site.HttpUrl("/two-downloads")), 0);
  EXPECT_EQ(Result(), 0u);
  EXPECT_EQ(SiteRequestsFor(site, "/download/"), 2u);
  EXPECT_EQ(Read(LastDownload()), site.Fetch("/download/3000/second.bin"));
  ExpectNothingInTheHomeFolder();
  EXPECT_FALSE(LeftRunning(root));
}

// The browser gives up on a download the site breaks off: the URL is fetched once more,
// into the browser's cache, and the program closes with a result.
TEST_F(DownloadTest, ADownloadBrokenOffIsFetchedIntoTheCacheAndTheTestEnds) {
  TestSite site;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(RunTest(site.HttpUrl("/download/300000?ms=2000&break_at=100000")), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(kTimeoutSeconds)) << "not at the time-out";
  EXPECT_TRUE(Result().has_value());
  EXPECT_EQ(LogCount("Download cancelled"), 1u);
  EXPECT_EQ(LogCount("Fetching " + site.HttpUrl("/download/")), 1u);
  EXPECT_FALSE(fs::exists(LastDownload()));
  ExpectNothingInTheHomeFolder();
  EXPECT_FALSE(LeftRunning(root));
}

// "File Download", and a URL that is a file: the download is the page, measured whole, and
// its file is kept.
TEST_F(DownloadTest, AFileDownloadHandOffMeasuresTheWholeFile) {
  TestSite site;
  const std::string target = "/download/2000000?ms=1000";
  EXPECT_EQ(RunTest(site.HttpUrl(target), 1), 0);
  EXPECT_EQ(Result(), 0u);
  EXPECT_FALSE(HandOffValue("File Download").has_value());
  EXPECT_EQ(SiteRequestsFor(site, target), 1u);
  EXPECT_EQ(Read(LastDownload()).size(), 2000000u);
  const auto pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].at("Error Code"), "0");
  const int loadTime = Number(pages[0], "Load Time (ms)");
  EXPECT_GE(loadTime, 900) << "the file trickles over a second";
  EXPECT_LT(loadTime, static_cast<int>(kTimeoutSeconds) * 1000);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("Response Code"), "200");
  EXPECT_EQ(requests[0].at("Object Size"), "2000000");
  ExpectNothingInTheHomeFolder();
  EXPECT_FALSE(LeftRunning(root));
}

}  // namespace
