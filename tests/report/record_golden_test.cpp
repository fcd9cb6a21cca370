// Both record files of a recorded page, byte for byte against the golden files.
#include <string>

#include "platform/system_figures.h"
#include "tests/report/reporting_harness.h"

namespace report_test {
namespace {

// Reads a golden file from the folder named by the LOADPROBE_GOLDEN_DIR build definition. A
// missing file comes back as an empty string through ReadFile.
std::string GoldenFile(const char* name) { return ReadFile(std::filesystem::path(LOADPROBE_GOLDEN_DIR) / name); }

void ReplaceAll(std::string& text, const std::string& marker, const std::string& value) {
  // The search resumes after the inserted value, so a value that itself contains the marker is not
  // expanded again.
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
}

// Builds one fixed page that all three tests share. ExpectedFile turns a golden file into the
// exact text this machine should produce.
class RecordGoldenTest : public ReportingTest {
 protected:
  // A page of a base page, a script over TLS, a late missing image, a cache read and a
  // request that never reached the network.
  void RecordPage() {
    WriteConfiguration("ABM", 0);
    WriteConfigurationText("EventName", "Home page %STEP%");
    WriteConfigurationText("Descriptor", "Caf\xC3\xA9 desk");
    StartMeasuredPage();
    engine->buildNumber = 4321;
    engine->cached = true;
    engine->checkOptimizations = false;  // the scores keep their reset values here
    engine->cpuBusyStart = 1'000'000;
    engine->cpuTotalStart = 4'000'000;
    engine->tcpAtStart = {1000, 10};
    engine->tcpAtEnd = {1200, 15};
    Advance(5);

    // The lookup reaches the engine before any request, and its start and end are set below from
    // engine->startTime.
    auto* lookup = new CDnsLookup("www.example.test", engine->currentDocument);
    engine->AddEvent(std::unique_ptr<CTrackedEvent>(lookup));

    CWinInetRequest* page = AddTrackedRequest({.host = "www.example.test",
                                               .object = "/index.html",
                                               .startMs = 0,
                                               .sendMs = 41,
                                               .firstByteMs = 120,
                                               .endMs = 180,
                                               .basePage = true});
    const int64_t start = engine->startTime;
    // Turns a millisecond offset from the engine's start into ticks. For example, at(12) is start
    // + 12 * kTicksPerMs.
    const auto at = [&](int64_t ms) { return start + ms * platform::kTicksPerMs; };
    lookup->start = start;
    lookup->end = at(12);
    page->scheme = "http:";
    // The page's legs run back to back: DNS from 0 to 12 ms, connect from 12 to 40, send at 41,
    // first byte at 120 and end at 180.
    page->dnsStart = at(0);
    page->dnsEnd = at(12);
    page->connectStart = at(12);
    page->connectEnd = at(40);
    page->bytesOut = 420;
    page->bytesIn = 5120;
    page->socketId = 1;
    // The last four bytes equal Address(192, 0, 2, 10), the one peer for which the harness's
    // GetServerRtt answers "28"; every other peer gets an empty RTT.
    page->peerAddress = {0, 0, 0, 80, 192, 0, 2, 10};
    page->requestHeaders = "GET /index.html HTTP/1.1\r\nHost: www.example.test\r\nCookie: a=1; b=2\r\n\r\n";
    page->responseHeaders =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
        "Cache-Control: max-age=300\r\nExpires: Thu, 01 Jan 2037 00:00:00 GMT\r\n\r\n";
    page->body = "<html><title>Caf\xC3\xA9</title></html>";
    page->bodyLength = static_cast<uint32_t>(page->body.size());
    // Socket 1 carries both the base page and the later 404, so both requests share this client
    // port.
    engine->clientPortBySocketId[1] = 50123;

    CWinInetRequest* script = AddTrackedRequest({.host = "static.example.test",
                                                 .object = "/app.js?v=2",
                                                 .startMs = 200,
                                                 .sendMs = 290,
                                                 .firstByteMs = 340,
                                                 .endMs = 400});
    // Only the script is secure, and it has no DNS times, so only its connect leg, 200 to 230 ms,
    // is set.
    script->scheme = "https:";
    script->secure = true;
    script->connectStart = at(200);
    script->connectEnd = at(230);
    script->bytesOut = 380;
    script->bytesIn = 20480;
    script->socketId = 2;
    script->peerAddress = {0, 0, 0x01, 0xBB, 198, 51, 100, 7};
    script->responseHeaders =
        "HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\nContent-Encoding: gzip\r\n\r\n";

    engine->startRenderTime = at(350);
    engine->firstScreenTime = at(600);
    engine->titleTime = at(250);
    // The title carries non-ASCII bytes and a tab. The field-count test shows the page line still
    // has exactly as many fields as its header.
    engine->pageTitle = "Caf\xC3\xA9 \xE2\x80\x93 T\xC3\xA9st\tpage";
    // Everything added after this starts at 950 ms or earlier in time, but only the 404 comes
    // after the document completes at 900 ms.
    CompleteDocumentAt(900);
    engine->cpuBusyDoc = 3'500'000;
    engine->cpuTotalDoc = 14'000'000;

    CWinInetRequest* missing = AddTrackedRequest({.host = "www.example.test",
                                                  .object = "/missing.png",
                                                  .status = 404,
                                                  .startMs = 950,
                                                  .sendMs = 950,
                                                  .firstByteMs = 990,
                                                  .endMs = 1000});
    missing->bytesOut = 300;
    missing->bytesIn = 600;
    missing->socketId = 1;
    missing->peerAddress = page->peerAddress;
    missing->responseHeaders = "HTTP/1.1 404 Not Found\r\nContent-Type: image/png\r\n\r\n";

    // Its times fall before the script's, so `now` steps back to 100 ms. With no send or first
    // byte, only the end at 101 ms is recorded.
    CWinInetRequest* cacheRead = AddTrackedRequest(
        {.host = "www.example.test", .object = "/logo.png", .startMs = 100, .endMs = 101, .statusSeen = false});
    cacheRead->responseHeaders = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n";

    // With no endMs it is never completed, and status -1 with activitySeen false leaves a request
    // that never went out.
    AddTrackedRequest(
        {.host = "ads.example.test", .object = "/never", .status = -1, .startMs = 300, .activitySeen = false});

    engine->cpuBusyEnd = 5'160'000;
    engine->cpuTotalEnd = 20'000'000;
    engine->eventGuid = "AAECAwQFBgcICQoLDA0ODw";
    // The measurement ends at 1500 ms, after every added request.
    now = at(1500);
  }

  std::string ExpectedFile(const char* name) {
    std::string expected = GoldenFile(name);
    // Figures of the machine the test runs on.
    ReplaceAll(expected, "{MEMORY_MB}", std::to_string(static_cast<int32_t>(platform::PhysicalMemoryBytes() >> 20)));
    ReplaceAll(expected, "{OS_TEXT}", OperatingSystemText());
    // The cast reaches PageSpeedVersion, which ReportingEngine makes public through its
    // using-declaration.
    ReplaceAll(expected, "{PAGESPEED_VERSION}", static_cast<ReportingEngine&>(*engine).PageSpeedVersion());
    return expected;
  }
};

TEST_F(RecordGoldenTest, PageAndRequestRecordsMatchTheGoldenFiles) {
  RecordPage();
  engine->ProcessResults();
  engine->SaveData(/*headerWanted=*/true, base);

  EXPECT_EQ(ReadFile(PagePath()), ExpectedFile("page_record.txt"));
  EXPECT_EQ(ReadFile(RequestPath()), ExpectedFile("request_record.txt"));
  // 25 is the busy share of the start-to-document CPU figures: (3,500,000 − 1,000,000) /
  // (14,000,000 − 4,000,000). The start-to-end figures would instead give 4,160,000 / 16,000,000 =
  // 26.
  EXPECT_EQ(HandOffValue("cpu"), 25u);
}

TEST_F(RecordGoldenTest, FormattingThePageRecordWritesNothingForTheController) {
  RecordPage();
  engine->ProcessResults();
  EXPECT_FALSE(engine->FormatPageRecord(false).empty());
  // 0xFFFFFFFF is what HandOffValue returns when the value was never written.
  EXPECT_EQ(HandOffValue("cpu"), 0xFFFFFFFFu);  // saving the records writes it
}

TEST_F(RecordGoldenTest, HeaderLinesHaveOneNameFewerThanRequestLinesHaveFields) {
  RecordPage();
  engine->ProcessResults();
  engine->SaveData(true, base);
  const auto pageLines = Lines(ReadFile(PagePath()));
  const auto requestLines = Lines(ReadFile(RequestPath()));
  ASSERT_EQ(pageLines.size(), 2u);
  // Five requests were added, but the request file holds only four request lines after its header.
  ASSERT_EQ(requestLines.size(), 5u);
  // Page header and page line agree at 102 fields, while request lines carry one field more than
  // the 73 header names.
  EXPECT_EQ(Fields(pageLines[0]).size(), 102u);
  EXPECT_EQ(Fields(pageLines[1]).size(), 102u);
  EXPECT_EQ(Fields(requestLines[0]).size(), 73u);
  for (size_t i = 1; i < requestLines.size(); ++i) EXPECT_EQ(Fields(requestLines[i]).size(), 74u);
}

}  // namespace
}  // namespace report_test
