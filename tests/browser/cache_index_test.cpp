// The index of cached responses: expiry from the headers, persistence, and which entries
// the expire and delete operations select.
#include "browser/cache_index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/http_date.h"

namespace browser {
namespace {

constexpr int64_t kArrival = 1'700'000'000'000;  // ms since 1970
const int64_t kArrivalSeconds = kArrival / 1000;
constexpr int64_t kCentury = 100LL * 365 * 24 * 3600;  // seconds

std::string DateHeader(const char* name, int64_t secondsFromArrival) {
  return std::string(name) + ": " + base::FormatHttpDate(kArrivalSeconds + secondsFromArrival) + "\r\n";
}

TEST(CacheExpiry, FromTheResponseHeaders) {
  const struct {
    const char* name;
    std::string headers;
    std::optional<int64_t> secondsFresh;
  } cases[] = {
      {"max-age", "Cache-Control: public, max-age=600\r\n", 600},
      {"max-age wins over Expires", "Cache-Control: max-age=60\r\n" + DateHeader("Expires", 3600), 60},
      {"first max-age counts", "Cache-Control: max-age=60, max-age=900\r\n", 60},
      {"negative max-age is stale", "Cache-Control: max-age=-5\r\n", 0},
      {"Expires minus Date", DateHeader("Date", -10) + DateHeader("Expires", 290), 300 - 10},
      {"Expires without Date counts from arrival", DateHeader("Expires", 120), 120},
      {"Expires in the past", DateHeader("Date", 0) + DateHeader("Expires", -60), -60},
      {"invalid Expires is stale", "Expires: 0\r\nCache-Control: private\r\n", 0},
      {"Age is subtracted", "Cache-Control: max-age=600\r\nAge: 100\r\n", 500},
      {"Date before arrival ages the response", "Cache-Control: max-age=600\r\n" + DateHeader("Date", -30), 570},
      {"larger of Age and apparent age", "Cache-Control: max-age=600\r\nAge: 5\r\n" + DateHeader("Date", -30), 570},
      {"heuristic from Last-Modified", DateHeader("Date", 0) + DateHeader("Last-Modified", -10000), 1000},
      {"no freshness information", "Content-Type: text/html\r\n", 0},
      {"no-cache", "Cache-Control: no-cache, max-age=600\r\n", 0},
      {"no-store is not stored", "Cache-Control: max-age=600, No-Store\r\n", std::nullopt},
      {"header names in any case", "cache-control: MAX-AGE=30\r\n", 30},
      {"huge max-age is held to 2^31 seconds", "Cache-Control: max-age=9223372036854775807\r\n", int64_t{1} << 31},
      {"huge Age is a century old", "Cache-Control: max-age=60\r\nAge: 9223372036854775807\r\n", 60 - kCentury},
  };
  for (const auto& c : cases) {
    std::optional<int64_t> expiry = ComputeExpiry(c.headers, kArrival);
    if (!c.secondsFresh) {
      EXPECT_FALSE(expiry) << c.name;
    } else {
      ASSERT_TRUE(expiry) << c.name;
      EXPECT_EQ(*expiry, kArrival + *c.secondsFresh * 1000) << c.name;
    }
  }
}

class CacheIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() / ("loadprobe-cache-" + std::to_string(getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  std::string IndexPath() const { return (folder / "cache-index.txt").string(); }
  std::filesystem::path folder;
};

TEST_F(CacheIndexTest, SurvivesTheProcessInTheProfileFolder) {
  CacheIndex index(IndexPath());
  ASSERT_TRUE(index.Load());  // no file yet
  index.RecordResponse("http://a.test/app.js", "Cache-Control: max-age=60\r\n", kArrival);
  index.RecordResponse("http://a.test/page", "Cache-Control: no-cache\r\n", kArrival);
  index.RecordAccess("http://a.test/app.js", kArrival + 5000);
  ASSERT_TRUE(index.Save());
  EXPECT_EQ(std::filesystem::status(IndexPath()).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);

  CacheIndex reloaded(IndexPath());
  ASSERT_TRUE(reloaded.Load());
  ASSERT_EQ(reloaded.size(), 2u);
  const CachedResponse* script = reloaded.Find("http://a.test/app.js");
  ASSERT_NE(script, nullptr);
  EXPECT_EQ(script->responseTimeMs, kArrival);
  EXPECT_EQ(script->expiryMs, kArrival + 60000);
  EXPECT_EQ(script->lastAccessMs, kArrival + 5000);
}

TEST_F(CacheIndexTest, ForeignAndMalformedContentIsNotTrusted) {
  std::ofstream(IndexPath())
      << "loadprobe cache index 1\n1\t2\t3\thttp://ok.test/\nbad line\nx\t2\t3\thttp://bad.test/\n";
  CacheIndex index(IndexPath());
  ASSERT_TRUE(index.Load());
  EXPECT_EQ(index.size(), 1u);
  EXPECT_NE(index.Find("http://ok.test/"), nullptr);

  std::ofstream(IndexPath()) << "some other file\n1\t2\t3\thttp://ok.test/\n";
  ASSERT_TRUE(index.Load());
  EXPECT_EQ(index.size(), 0u);
}

TEST_F(CacheIndexTest, NoStoreForgetsAnEarlierResponse) {
  CacheIndex index(IndexPath());
  index.RecordResponse("http://a.test/x", "Cache-Control: max-age=60\r\n", kArrival);
  index.RecordResponse("http://a.test/x", "Cache-Control: no-store\r\n", kArrival + 1000);
  index.RecordResponse("http://a.test/tab\there", "Cache-Control: max-age=60\r\n", kArrival);
  EXPECT_EQ(index.size(), 0u);
}

TEST_F(CacheIndexTest, ExpireSelectsByTenthsOfASecond) {
  const struct {
    const char* name;
    int64_t expiresInMs;
    uint32_t withinTenths;
    bool expired;
  } cases[] = {
      {"all when 0", 3'600'000, 0, true},   {"all when 0, also stale ones", -5000, 0, true},
      {"within", 1500, 15, true},           {"exactly at the limit", 1500, 15, true},
      {"beyond", 1600, 15, false},          {"already stale is left alone", -100, 15, false},
      {"tenths are whole", 1599, 15, true},
  };
  for (const auto& c : cases) {
    CacheIndex index(IndexPath());
    const int64_t now = kArrival + 10'000;
    // A response whose expiry lies the case's distance from now, last used at +2 s.
    index.RecordResponse("http://a.test/x",
                         "Cache-Control: max-age=" + std::to_string((10'000 + c.expiresInMs) / 1000) + "\r\n",
                         kArrival + (10'000 + c.expiresInMs) % 1000);
    index.RecordAccess("http://a.test/x", kArrival + 2000);
    ASSERT_EQ(index.Find("http://a.test/x")->expiryMs, now + c.expiresInMs) << c.name;
    std::vector<std::string> expired = index.ExpireEntries(now, c.withinTenths);
    EXPECT_EQ(expired.size(), c.expired ? 1u : 0u) << c.name;
    EXPECT_EQ(index.Find("http://a.test/x")->expiryMs, c.expired ? kArrival + 2000 : now + c.expiresInMs) << c.name;
  }
}

TEST_F(CacheIndexTest, DeleteSelectsEntriesExpiringBeforeALimit) {
  CacheIndex index(IndexPath());
  index.RecordResponse("http://a.test/short", "Cache-Control: max-age=30\r\n", kArrival);
  index.RecordResponse("http://a.test/edge", "Cache-Control: max-age=60\r\n", kArrival);
  index.RecordResponse("http://a.test/long", "Cache-Control: max-age=86400\r\n", kArrival);
  EXPECT_EQ(index.DeleteEntriesExpiringBefore(kArrivalSeconds + 60), std::vector<std::string>{"http://a.test/short"});
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.Find("http://a.test/short"), nullptr);
}

TEST_F(CacheIndexTest, APasswordWrittenIntoAUrlStaysOutOfTheFile) {
  CacheIndex index(IndexPath());
  index.RecordResponse("http://user:pw-in-url-7316@a.test/app.js", "Cache-Control: max-age=60\r\n", kArrival);
  ASSERT_TRUE(index.Save());
  std::ifstream file(IndexPath(), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("pw-in-url-7316"), std::string::npos) << text;
  CacheIndex reloaded(IndexPath());
  ASSERT_TRUE(reloaded.Load());
  EXPECT_NE(reloaded.Find("http://a.test/app.js"), nullptr);
}

}  // namespace
}  // namespace browser
