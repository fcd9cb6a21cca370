// Pages heavy in bytes or in requests: the request records count exactly what the site
// sent, and the optimisation checks score every body.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "e2e_harness.h"
#include "test_site.h"

namespace {

namespace fs = std::filesystem;
using e2e_test::Number;
using e2e_test::Record;
using loadprobe::test_site::TestSite;

// The program's own per-test time-out, handed to it in each hand-off; 60 s here.
constexpr uint32_t kTimeoutSeconds = 60;
// How long WaitExit waits for the program to exit: 60 + 15 = 75 s, so a run that hits its own 60 s
// time-out still gets to exit within the wait.
constexpr auto kBound = std::chrono::seconds(kTimeoutSeconds + 15);
constexpr long kDocumentBytes = 20000000;
constexpr long kImageBytes = 409600;

// Each RunTest writes a fresh hand-off, starts the program and waits for it; result files from
// earlier runs stay under their own prefixes.
class HeavyPageTest : public e2e_test::LoadprobeTest {
 protected:
  HeavyPageTest() : LoadprobeTest("loadprobe-heavy") {}

  // Each page of a test gets its own result files.
  fs::path ResultBase() const override { return root / "results" / (std::to_string(run_) + "_"); }

  // Bumps run_ before starting, so ResultBase gives each run its own prefix: the first call writes
  // under "1_", the second under "2_". Returns the program's exit code.
  int RunTest(const std::string& url) {
    ++run_;
    WriteHandOff(url, 0, kTimeoutSeconds);
    return WaitExit(Start(), kBound);
  }

 private:
  int run_ = 0;
};

TEST_F(HeavyPageTest, EveryRequestRecordCountsTheBytesTheSiteSent) {
  TestSite site;
  struct Case {
    const char* name;
    std::string page;
    size_t subresources;
  };
  const Case cases[] = {
      {"a 20 MB document", "/page?page_bytes=" + std::to_string(kDocumentBytes), 0},
      {"50 images of 400 KB", "/page?images=50&img_bytes=" + std::to_string(kImageBytes), 50},
      {"500 requests", "/page?images=499", 499},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(RunTest(site.HttpUrl(c.page)), 0);
    EXPECT_EQ(Result(), 0u);
    const auto requests = RequestsByUrl();
    const auto page = requests.find(c.page);
    ASSERT_NE(page, requests.end());
    // The page body is fetched once here and reused for the page's own record below.
    const std::string html = site.Fetch(c.page);
    size_t subresources = 0;
    long pageBytesIn = 0;
    // Every record adds to the total, favicon included, because the page record's "Bytes In" at
    // the end must equal this sum.
    for (const auto& [url, request] : requests) {
      pageBytesIn += Number(request, "Bytes In");
      // The favicon is kept out of the code, body and subresource checks, but its bytes stay in
      // the total above.
      if (url == "/favicon.ico") continue;
      EXPECT_EQ(request.at("Response Code"), "200") << url;
      const std::string body = url == c.page ? html : site.Fetch(url);
      ASSERT_FALSE(body.empty()) << url;
      EXPECT_EQ(Number(request, "Object Size"), static_cast<int>(body.size())) << url;
      // Headers are counted in "Bytes In" and not in "Object Size", so "Bytes In" must be strictly
      // larger.
      EXPECT_GT(Number(request, "Bytes In"), Number(request, "Object Size")) << url << ": with its headers";
      // In the "500 requests" case this reaches 499: the page plus 499 images makes 500 requests.
      if (url != c.page) ++subresources;
    }
    EXPECT_EQ(subresources, c.subresources);
    EXPECT_EQ(Number(Pages().at(0), "Bytes In"), pageBytesIn);
  }
}

// The checks score bodies the program fetched from the browser: the document's for the
// gzip check, each image's for the compression check.
TEST_F(HeavyPageTest, TheChecksScoreEveryBodyOfAHeavyPage) {
  TestSite site;
  const std::string document = "/page?page_bytes=" + std::to_string(kDocumentBytes);
  ASSERT_EQ(RunTest(site.HttpUrl(document)), 0);
  auto requests = RequestsByUrl();
  ASSERT_TRUE(requests.contains(document));
  const Record& html = requests.at(document);
  EXPECT_EQ(html.at("GZIP Score"), "0");
  EXPECT_EQ(Number(html, "Gzip Total Bytes"), Number(html, "Bytes In"));
  // Half of 20000000 is 10000000, so the savings must be over 10 MB.
  EXPECT_GT(Number(html, "Gzip Savings"), kDocumentBytes / 2) << "the text compresses: its body was there";

  ASSERT_EQ(RunTest(site.HttpUrl("/page?images=50&img_bytes=" + std::to_string(kImageBytes))), 0);
  requests = RequestsByUrl();
  size_t images = 0;
  for (const auto& [url, request] : requests) {
    // Only the page's own PNG images count, which must come to 50; the favicon and anything
    // without ".png" are skipped.
    if (url.find(".png") == std::string::npos || url == "/favicon.ico") continue;
    ++images;
    EXPECT_EQ(request.at("Compression Score"), "100") << url;
    EXPECT_EQ(Number(request, "Image Total Bytes"), kImageBytes) << url;
  }
  EXPECT_EQ(images, 50u);
}

}  // namespace
