/*
 * Checks the text report the controller reads. The full output of report::GenerateReport is
 * compared byte for byte against one expected string. FormatSummary and FormatRequestDetails are
 * checked on their own. RecordedSummary supplies a fixed set of numbers that SummaryVariants
 * changes one aspect at a time through a function pointer per case. Requests come from
 * page_fixture's Page, and each test overrides only some of the fields Add fills in.
 */
#include "report/text_report.h"

#include <gtest/gtest.h>

#include "tests/report/page_fixture.h"

namespace {

using page_fixture::Page;
using report::ReportSummary;

// The fractional times check rounding to three decimals: firstByte 0.2506 prints 0.251 and
// startRender 1.1766 prints 1.177. Byte counts print in KB of 1024, so 1536 gives 1.500 and 10240
// gives 10.000.
ReportSummary RecordedSummary() {
  ReportSummary summary;
  summary.url = "http://www.example.com/";
  summary.resultCode = 99999;
  summary.fullyLoaded = 2.5;
  summary.firstByte = 0.2506;
  summary.basePageComplete = 0.4;
  summary.startRender = 1.1766;
  summary.documentComplete = 2.0;
  summary.bytesOut = 1536;
  summary.bytesIn = 10240;
  summary.dnsLookups = 2;
  summary.connections = 3;
  summary.requests = 4;
  summary.ok = 1;
  summary.notFound = 1;
  summary.other = 2;
  summary.otherCodes = {301, 500};
  summary.basePageResult = 200;
  return summary;
}

TEST(TextReport, RecordedPageByteForByte) {
  Page page;
  CWinInetRequest* html = page.Add(
      {.headers = "Content-Type: text/html  \r\n\r\n   \r\nServer: test\r\n", .body = "<html></html>", .socketId = 3});
  html->elapsedSeconds = 0.4;
  html->ttfbMs = 250;
  html->bytesOut = 120;
  html->bytesIn = 400;
  html->docId = 1;
  // A request whose status was never seen is left out of the details, so the image becomes Request
  // 2.
  CWinInetRequest* unseen = page.Add({.object = "/never"});
  unseen->statusSeen = false;
  CWinInetRequest* image =
      page.Add({.status = 404, .object = "/a.png", .requestHeaders = "GET /a.png HTTP/1.1\r\n", .socketId = 4});
  image->scheme = "https:";
  // Cached response headers get their own section, which appears only for the request that has
  // them.
  image->cachedResponseHeaders = "HTTP/1.1 200 OK\r\nETag: \"x\"\r\n";
  image->bytesOut = 30;
  image->bytesIn = 50;

  // The empty entry in the first blocked list prints no line; the second list goes under Blocked
  // Ad Requests.
  const std::string report = report::GenerateReport(RecordedSummary(), {"http://ads.example.com/a.js", ""},
                                                    {"http://track.example.com/p.gif"}, page.requests);
  // Counters never set print 0, as Redirects and Not Modified do. The error code is also shown in
  // hex, 99999 as 0x0001869F. The bodylen size is the 13 characters of <html></html>.
  const std::string expected =
      "Results for 'http://www.example.com/':\r\n"
      "\r\n"
      "Error loading page: 99999 (0x0001869F)\r\n"
      "Page load time: 2.500 seconds\r\n"
      "Time to first byte: 0.251 seconds\r\n"
      "Time to Base Page Downloaded: 0.400 seconds\r\n"
      "Time to Start Render: 1.177 seconds\r\n"
      "Time to Document Complete: 2.000 seconds\r\n"
      "Time to Fully Loaded: 2.500 seconds\r\n"
      "Bytes sent out: 1.500 KB\r\n"
      "Bytes received: 10.000 KB\r\n"
      "DNS Lookups: 2\r\n"
      "Connections: 3\r\n"
      "Requests: 4\r\n"
      "   OK Requests:  1\r\n"
      "   Redirects:    0\r\n"
      "   Not Modified: 0\r\n"
      "   Not Found:    1\r\n"
      "   Other:        2 (301, 500)\r\n"
      "Base Page Response: 200\r\n"
      "\r\n"
      "\r\n"
      "Blocked Requests:\r\n"
      "http://ads.example.com/a.js\r\n"
      "\r\n"
      "\r\n"
      "Blocked Ad Requests:\r\n"
      "http://track.example.com/p.gif\r\n"
      "\r\n"
      "\r\n"
      "Request details:\r\n"
      "\r\n"
      "Request 1:\r\n"
      "      Action: GET\r\n"
      "      Url: http://www.example.com/\r\n"
      "      Host: www.example.com\r\n"
      "      Result code: 200\r\n"
      "      Transaction time: 0.400 seconds\r\n"
      "      Time to first byte: 0.250 seconds\r\n"
      "      Document: 1\r\n"
      "      Socket: 3\r\n"
      "      Request size (out): 120 Bytes\r\n"
      "      Response size (in): 400 Bytes\r\n"
      "      Request Object Size (out): 81 Bytes\r\n"
      "      Response Object Size (in): 334 Bytes\r\n"
      "      Response Object Size (bodylen): 13 Bytes\r\n"
      "  Request Headers:\r\n"
      "      GET / HTTP/1.1\r\n"
      "      Host: www.example.com\r\n"
      "  Response Headers:\r\n"
      "      HTTP/1.1 200 X\r\n"
      "      Content-Type: text/html\r\n"
      "      Server: test\r\n"
      "\r\n"
      "Request 2:\r\n"
      "      Action: GET\r\n"
      "      Url: https://www.example.com/a.png\r\n"
      "      Host: www.example.com\r\n"
      "      Result code: 404\r\n"
      "      Transaction time: 0.000 seconds\r\n"
      "      Time to first byte: 0.000 seconds\r\n"
      "      Document: 1\r\n"
      "      Socket: 4\r\n"
      "      Request size (out): 30 Bytes\r\n"
      "      Response size (in): 50 Bytes\r\n"
      "      Request Object Size (out): 9 Bytes\r\n"
      "      Response Object Size (in): 32 Bytes\r\n"
      "      Response Object Size (bodylen): 0 Bytes\r\n"
      "  Request Headers:\r\n"
      "      GET /a.png HTTP/1.1\r\n"
      "  Response Headers:\r\n"
      "      HTTP/1.1 404 X\r\n"
      "  Cached Response Headers:\r\n"
      "      HTTP/1.1 200 OK\r\n"
      "      ETag: \"x\"\r\n"
      "\r\n";
  EXPECT_EQ(report, expected);
}

TEST(TextReport, SummaryVariants) {
  struct Case {
    const char* name;
    void (*change)(ReportSummary&);
    const char* present;
    const char* absent;
  };
  // Each case changes one part of RecordedSummary; present must occur in the text and absent, when
  // given, must not.
  const Case cases[] = {
      {"success has no error line", [](ReportSummary& s) { s.resultCode = 0; }, "Page load time", "Error loading"},
      {"browser error in hex", [](ReportSummary& s) { s.resultCode = -2146697211; },
       "Error loading page: -2146697211 (0x800C0005)\n", nullptr},
      {"no other responses",
       [](ReportSummary& s) {
         // With no other responses no parenthesised code list is printed, which the absent "0 ("
         // checks.
         s.other = 0;
         s.otherCodes.clear();
       },
       "   Other:        0\n", "0 ("},
      {"DOM element",
       [](ReportSummary& s) {
         s.domElementId = "id=main";
         s.domElement = 1.0;
       },
       "Time to DOM Element(id=main): 1.000 seconds\n", nullptr},
      {"no base page",
       [](ReportSummary& s) {
         // A basePageResult of -1 removes every line containing Base Page, the download time as
         // well as the response.
         s.basePageResult = -1;
         s.basePageComplete = 0.0;
       },
       "Requests: 4", "Base Page"},
      {"redirected base page", [](ReportSummary& s) { s.basePageRedirects = 2; }, "Base Page Redirects: 2\n", nullptr},
  };
  for (const Case& c : cases) {
    ReportSummary summary = RecordedSummary();
    c.change(summary);
    const std::string text = report::FormatSummary(summary);
    EXPECT_NE(text.find(c.present), std::string::npos) << c.name << "\n" << text;
    if (c.absent != nullptr) {
      EXPECT_EQ(text.find(c.absent), std::string::npos) << c.name << "\n" << text;
    }
    EXPECT_EQ(text.find('\r'), std::string::npos) << c.name;  // LF until the whole report is built
  }
}

// A null request is accepted and yields an empty string.
TEST(TextReport, NoRequestGivesNoDetails) { EXPECT_EQ(report::FormatRequestDetails(nullptr), ""); }

}  // namespace
