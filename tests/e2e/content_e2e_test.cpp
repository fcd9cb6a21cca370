// The content of a page, as the real program writes it after a load in the real browser:
// bodies, links, HTML, cookies, the not-found list, the page's marks and timings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e_harness.h"
#include "test_site.h"
#include "tests/report/zip_entries.h"

namespace {

namespace fs = std::filesystem;
using loadprobe::test_site::TestSite;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The ASCII text of a UTF-16LE file; any other character shows as '?'.
std::string AsciiOfUtf16(const std::string& bytes) {
  std::string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text += bytes[i + 1] == '\0' && static_cast<unsigned char>(bytes[i]) < 0x80 ? bytes[i] : '?';
  }
  return text;
}

class ContentTest : public e2e_test::LoadprobeTest {
 protected:
  ContentTest() : LoadprobeTest("loadprobe-content") {}

  fs::path Content(const std::string& name) const { return root / "content" / name; }

  // One controller test of the site's content page with every content file asked for.
  void MeasureContentPage(const TestSite& site) {
    fs::create_directories(root / "content");
    url = site.HttpUrl("/content");
    const platform::RegistryKey configuration = Configuration();
    configuration.WriteDword("Save Everything", 1);
    configuration.WriteDword("bodies", 1);
    configuration.WriteString("Links File", Content("links.txt").string());
    configuration.WriteString("HTML File", Content("page").string());
    configuration.WriteString("Cookies File", Content("jar").string());
    configuration.WriteString("404 File", Content("missing.txt").string());
    configuration.WriteString("URL", url);
    WriteHandOff(url, 0, 60);
    ASSERT_EQ(WaitExit(Start(), std::chrono::seconds(120)), 0);
    // The missing image is an error response on the page.
    ASSERT_EQ(Result(), 99999u);
  }

  std::string url;
};

TEST_F(ContentTest, APageWithEveryKindOfContent) {
  TestSite site;
  MeasureContentPage(site);
  const std::string origin = site.HttpUrl("");

  // Bodies: the page, then its two scripts; the frame's document further on; no image.
  const auto entries = report_test::ReadZip(ResultBase().string() + "_bodies.zip");
  ASSERT_GE(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "001-response.txt");
  EXPECT_THAT(entries[0].bytes, HasSubstr("<title>Content</title>"));
  EXPECT_EQ(entries[1].name, "002-response.txt");
  EXPECT_EQ(entries[2].name, "003-response.txt");
  for (int script : {1, 2}) EXPECT_THAT(entries[script].bytes, HasSubstr("loadprobeTestSite"));
  std::vector<std::string> later;
  for (size_t i = 3; i < entries.size(); ++i) later.push_back(entries[i].bytes);
  EXPECT_THAT(later, ::testing::Contains(HasSubstr("<title>Frame</title>")));
  for (const auto& entry : entries) EXPECT_EQ(entry.method, 8) << entry.name << " deflated";

  EXPECT_EQ(ReadFile(Content("links.txt")), origin + "file/linked.html\r\n" + origin + "file/framed.html\r\n");

  const std::string downloaded = ReadFile(Content("page_page.html"));
  EXPECT_THAT(downloaded, HasSubstr("<title>Content</title>"));
  EXPECT_THAT(downloaded, Not(HasSubstr("id=\"added\"")));
  const std::string rendered = ReadFile(Content("page_dom.html"));
  EXPECT_THAT(rendered, ::testing::StartsWith("<html>"));
  EXPECT_THAT(rendered, HasSubstr("<p id=\"added\">added by the page script</p>"));

  const std::string cookies = ReadFile(Content("jar_cookies.txt"));
  EXPECT_THAT(cookies, ::testing::StartsWith("URL\tName\tValue\r\n"));
  EXPECT_THAT(cookies, HasSubstr("\r\n127.0.0.1/\tcontent_cookie\t7316\r\n"));

  const std::string missing = AsciiOfUtf16(ReadFile(Content("missing.txt")));
  EXPECT_THAT(missing, ::testing::MatchesRegex(url + "\t127\\.0\\.0\\.1(:[0-9]+)?/missing\\.png\r\n"));

  const auto marks = nlohmann::ordered_json::parse(ReadFile(ResultBase().string() + "_timed_events.json"));
  ASSERT_EQ(marks.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(marks[i].begin().key(), "type");
    EXPECT_EQ(marks[i]["type"], "mark");
    EXPECT_EQ(marks[i]["name"], i == 0 ? "content-first" : "content-second");
  }
  const auto timeline = nlohmann::json::parse(ReadFile(ResultBase().string() + "_devtools.json"));
  ASSERT_EQ(timeline.size(), 1u);
  EXPECT_EQ(timeline[0]["params"]["record"]["type"], "Program");

  const auto pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  auto page = pages[0];
  for (const char* column : {"DOM Elements", "DOM Content Ready Start", "DOM Content Ready End", "Load Event Start",
                             "Load Event End", "First Paint"}) {
    EXPECT_GT(std::stoi(page[column]), 0) << column;
  }
  EXPECT_LE(std::stoi(page["DOM Content Ready Start"]), std::stoi(page["Load Event Start"]));
}

// The archive of the same page: valid HAR 1.2, and the request record's lines again.
TEST_F(ContentTest, TheHttpArchiveAgreesWithTheRequestRecord) {
  TestSite site;
  MeasureContentPage(site);
  const std::string har = ResultBase().string() + ".har";
  const std::string command = std::string("python3 ") + HAR_VALIDATOR + " " + har;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;

  const auto log = nlohmann::json::parse(ReadFile(har))["log"];
  ASSERT_EQ(log["pages"].size(), 1u);
  // The main frame's title, not a frame's.
  EXPECT_EQ(Pages().at(0)["Page Title"], "Content");
  EXPECT_EQ(log["pages"][0]["title"], "Content");
  EXPECT_EQ(log["pages"][0]["_result"], 99999);
  EXPECT_GT(log["pages"][0]["_domElements"].get<int>(), 0);
  const auto& pageTimings = log["pages"][0]["pageTimings"];
  EXPECT_EQ(pageTimings["onLoad"].get<int>(), std::stoi(Pages().at(0)["Load Time (ms)"]));
  EXPECT_GE(pageTimings["onContentLoad"].get<int>(), 0);
  EXPECT_LE(pageTimings["onContentLoad"].get<int>(), pageTimings["onLoad"].get<int>());
  const auto requests = Requests();
  const auto& entries = log["entries"];
  ASSERT_EQ(entries.size(), requests.size());
  ASSERT_FALSE(requests.empty());
  for (size_t i = 0; i < entries.size(); ++i) {
    auto record = requests[i];
    const auto& entry = entries[i];
    SCOPED_TRACE(record["Host"] + record["URL"]);
    EXPECT_THAT(entry["request"]["url"].get<std::string>(), ::testing::EndsWith(record["Host"] + record["URL"]));
    EXPECT_EQ(entry["response"]["status"].get<int>(), std::max(0, std::stoi(record["Response Code"])));
    const int firstByte = std::stoi(record["Time to First Byte (ms)"]);
    EXPECT_EQ(entry["timings"]["wait"].get<int>(), firstByte);
    EXPECT_EQ(entry["timings"]["receive"].get<int>(), std::stoi(record["Time to Load (ms)"]) - firstByte);
  }
  EXPECT_THAT(entries[0]["response"]["content"]["text"].get<std::string>(), HasSubstr("<title>Content</title>"));
}

}  // namespace
