// The rules of the page statistics without an engine: reported URL, tallies, result code.
#include "report/page_statistics.h"

#include <gtest/gtest.h>

#include "base/result_codes.h"

namespace report {
namespace {

TEST(PageStatisticsRules, ReportedPageUrl) {
  const struct {
    const char* navigated;
    const char* firstNavigated;
    const char* eventUrl;
    const char* expected;
  } cases[] = {
      {"http://a.test/", "", "", "http://a.test/"},
      {"a.test/", "", "", "http://a.test/"},
      {"HTTPS://a.test/", "", "", "HTTPS://a.test/"},
      {"http://a.test/", "", "b.test/x", "http://b.test/x"},
      {"http://a.test/", "https://c.test/", "b.test/x", "https://c.test/"},
      {"", "", "", "http://"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReportedPageUrl(c.navigated, c.firstNavigated, c.eventUrl), c.expected) << c.navigated;
  }
}

TEST(PageStatisticsRules, TalliesByResponseClass) {
  const struct {
    int32_t status;
    bool beforeDocumentComplete;
  } requests[] = {{200, true}, {302, true}, {304, false}, {404, true}, {301, true}, {-1, false}, {200, false}};
  RequestTallies tallies;
  for (const auto& r : requests) {
    CWinInetRequest request(1);
    request.status = r.status;
    request.bytesIn = 1000;
    request.bytesOut = 100;
    request.dnsStart = r.status == 200 ? 1 : 0;
    TallyRequest(request, r.beforeDocumentComplete, tallies);
  }
  EXPECT_EQ(tallies.counts.requests, 7);
  EXPECT_EQ(tallies.counts.ok, 2);
  EXPECT_EQ(tallies.counts.redirects, 1);
  EXPECT_EQ(tallies.counts.notModified, 1);
  EXPECT_EQ(tallies.counts.notFound, 1);
  EXPECT_EQ(tallies.counts.other, 2);
  EXPECT_EQ(tallies.counts.dnsLookups, 2);
  EXPECT_EQ(tallies.otherCodes, (std::vector<int32_t>{301, -1}));
  EXPECT_EQ(tallies.countsDoc.requests, 4);
  EXPECT_EQ(tallies.countsDoc.other, 1);
  EXPECT_EQ(tallies.countsDoc.dnsLookups, 1);
  EXPECT_EQ(tallies.bytesIn, 7000u);
  EXPECT_EQ(tallies.bytesInDoc, 4000u);
  EXPECT_EQ(tallies.bytesOutDoc, 400u);
}

TEST(PageStatisticsRules, ErrorResponses) {
  EXPECT_TRUE(IsPageErrorResponse(404, true, false));
  EXPECT_FALSE(IsPageErrorResponse(404, false, false));
  EXPECT_TRUE(IsPageErrorResponse(404, false, true));
  EXPECT_TRUE(IsPageErrorResponse(-1, true, false));  // no status at all
  EXPECT_FALSE(IsPageErrorResponse(399, true, true));
}

TEST(PageStatisticsRules, ResultCodeAtPageEnd) {
  using namespace result_code;
  const struct {
    const char* name;
    int32_t code;
    PageEnd end;
    int32_t expected;
  } cases[] = {
      {"loaded", kSuccess, {.documentComplete = true}, kSuccess},
      {"no document, timed out", kSuccess, {.timedOut = true}, kTimedOut},
      {"no document, timed out after an error", kErrorResponseOnPage, {.timedOut = true}, kTimedOutWithErrorResponse},
      {"no document, end condition missed",
       kSuccess,
       {.endConditionMissed = true, .timedOut = true},
       kEndConditionMissed},
      {"loaded, end condition never came",
       kSuccess,
       {.documentComplete = true, .endConditionMissed = true, .timedOut = true},
       kEndConditionMissed},
      {"browser error kept", 12007, {.timedOut = true}, 12007},
      {"script error wins", kSuccess, {.documentComplete = true, .scriptError = true}, kScriptError},
  };
  for (const auto& c : cases) EXPECT_EQ(ResultCodeAtPageEnd(c.code, c.end), c.expected) << c.name;
  EXPECT_EQ(ResultCodeForLoadTime(kSuccess, 0.0, 240), kTimedOut);
  EXPECT_EQ(ResultCodeForLoadTime(kErrorResponseOnPage, 241.0, 240), kTimedOut);
  EXPECT_EQ(ResultCodeForLoadTime(kSuccess, 240.0, 240), kSuccess);
  EXPECT_EQ(ResultCodeForLoadTime(12007, 0.0, 240), 12007);
}

TEST(PageStatisticsRules, PacketLoss) {
  EXPECT_DOUBLE_EQ(PacketLoss(90, 10), 10.0);
  EXPECT_DOUBLE_EQ(PacketLoss(0, 0), -1.0);
  EXPECT_DOUBLE_EQ(PacketLoss(-1, 5), -1.0);
  EXPECT_DOUBLE_EQ(PacketLoss(90, -1), -1.0);
  EXPECT_EQ(SegmentsDuring(100, 150), 50);
  EXPECT_EQ(SegmentsDuring(150, 100), -1);
}

}  // namespace
}  // namespace report
