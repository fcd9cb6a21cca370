// The HTTP archive of a page: the timing phases of each request as its record line has
// them, and an archive that the format's schema accepts.
#include "report/har.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "report/request_times.h"

namespace {

// kStart is the page's time origin in ticks, 1,000,000 ms in; At turns a millisecond offset from
// it into ticks.
constexpr int64_t kStart = 1'000'000 * platform::kTicksPerMs;

int64_t At(int64_t ms) { return kStart + ms * platform::kTicksPerMs; }

// Each case gives a request record's figures (-1 for a phase that did not happen) and the archive
// timings and total expected from them.
struct Phases {
  const char* name;
  int64_t startMs;
  int64_t sendMs;  // -1: never stamped
  int32_t dnsMs, connectMs, sslMs, ttfbMs, downloadMs;
  report::HarTimings timings;
  int32_t total;
};

TEST(HarTimings, PhasesComeFromTheRequestRecordsFigures) {
  // In the first case, 50 ms to the send stamp minus 10 lookup, 20 connect and 15 TLS leaves 5
  // blocked. Connect becomes 35 because it includes TLS, and the total of 92 counts TLS only once.
  // Without a send stamp, blocked is 0.
  const Phases cases[] = {
      {"a new TLS connection", 0, 50, 10, 20, 15, 30, 12, {5, 10, 35, 15, 0, 30, 12}, 92},
      {"a reused connection has no lookup and no connect", 100, 103, -1, -1, -1, 40, 8, {3, -1, -1, -1, 0, 40, 8}, 51},
      {"plain HTTP has no TLS", 20, 38, -1, 8, -1, 25, 5, {10, -1, 8, -1, 0, 25, 5}, 48},
      {"without a send stamp the phases lead to sending", 40, -1, 5, -1, -1, 9, 1, {0, 5, -1, -1, 0, 9, 1}, 15},
      {"a request that never got an answer", 60, 61, -1, -1, -1, 0, 0, {1, -1, -1, -1, 0, 0, 0}, 1},
  };
  for (const Phases& c : cases) {
    CWinInetRequest request(1);
    request.start = At(c.startMs);
    request.sendStart = c.sendMs >= 0 ? At(c.sendMs) : 0;
    request.dnsMs = c.dnsMs;
    request.connectMs = c.connectMs;
    request.sslMs = c.sslMs;
    request.ttfbMs = c.ttfbMs;
    request.downloadMs = c.downloadMs;
    // The entry end check below forces RequestStartMs to the send stamp when there is one (50 ms
    // in the first case), and otherwise to the start plus the earlier phases (40 + 5 = 45 in the
    // fourth).
    const report::HarTimings timings = report::HarTimingsOf(request, kStart, platform::kTicksPerMs);
    EXPECT_EQ(timings, c.timings) << c.name;
    EXPECT_EQ(timings.Total(), c.total) << c.name;
    // The entry ends where the record's line ends: at its start time plus time to load.
    EXPECT_EQ(c.startMs + timings.Total(),
              report::RequestStartMs(request, kStart, platform::kTicksPerMs) + c.ttfbMs + c.downloadMs)
        << c.name;
  }
}

TEST(HarTimings, ContentLoadedKeepsTheBrowsersDistanceToTheLoad) {
  struct Case {
    int32_t onLoad;
    report::NavigationTimings timings;
    int32_t contentLoaded;
  };
  // The first case keeps the browser's 130 ms between its 210 and 340 figures and puts content
  // loaded at 300 − 130 = 170. The fourth case would be negative and is clamped to 0; a missing
  // load time or zero figures give -1.
  const Case cases[] = {
      {300, {210, 215, 180, 340, 345}, 170}, {300, {210, 215, 180, 0, 0}, -1},  // no load event seen by the page
      {-1, {210, 215, 180, 340, 345}, -1},   {50, {10, 12, 0, 900, 905}, 0},   {300, {0, 0, 0, 340, 345}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(report::ContentLoadedMs(c.onLoad, c.timings), c.contentLoaded) << c.onLoad;
}

// Builds a finished, seen request whose header text carries cookies and a query. bytesOut and
// bytesIn are taken from the header and body sizes, and the last four address bytes give the
// serverIPAddress checked below.
std::unique_ptr<CWinInetRequest> Request(const char* object, int32_t status, const char* type, std::string body,
                                         int64_t startMs) {
  auto request = std::make_unique<CWinInetRequest>(1);
  request->scheme = "http:";
  request->host = "www.example.test:8080";
  request->verb = "GET";
  request->object = object;
  request->status = status;
  request->statusSeen = true;
  request->activitySeen = true;
  request->contentType = type;
  request->body = std::move(body);
  request->bodyLength = static_cast<uint32_t>(request->body.size());
  request->start = At(startMs);
  request->sendStart = At(startMs + 2);
  request->ttfbMs = 20;
  request->downloadMs = 3;
  request->httpVersion = 1.1;
  request->requestHeaders =
      std::string("GET ") + object + " HTTP/1.1\r\nHost: www.example.test:8080\r\nCookie: a=1; b=\r\n\r\n";
  request->responseHeaders = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                             "\r\nContent-Type: " + type + "\r\nSet-Cookie: id=7; Path=/\r\n\r\n";
  request->bytesOut = static_cast<uint32_t>(request->requestHeaders.size());
  request->bytesIn = static_cast<uint32_t>(request->responseHeaders.size() + request->body.size());
  request->peerAddress = {0, 0, 0x1f, 0x90, 192, 0, 2, 10};
  request->socketId = 3;
  return request;
}

// Page-level inputs for the archive; each extras entry appears on the page with a leading
// underscore, as _domElements does below.
report::HarPage Page() {
  report::HarPage page;
  page.creatorVersion = "2.1.0";
  page.browserName = "Chromium";
  page.browserVersion = "120.0";
  page.title = "A page";
  page.startedEpochMs = 1700000000123;
  page.onContentLoadMs = 180;
  page.onLoadMs = 300;
  page.extras = {{"result", 0}, {"domElements", 41}};
  return page;
}

TEST(Har, OneEntryPerRecordedRequestInOrder) {
  std::vector<std::unique_ptr<CWinInetRequest>> owned;
  owned.push_back(Request("/?q=1&r", 200, "text/html", "<html>\xc3\xa9</html>", 0));
  owned.push_back(Request("/never.js", 200, "text/javascript", "", 5));
  // A request with no activity seen gets no entry, so five requests give four entries.
  owned.back()->activitySeen = false;
  owned.push_back(Request("/a.png", 200, "image/png", "\x89PNG", 10));
  owned.push_back(Request("/latin1.txt", 200, "text/plain", "caf\xe9", 12));
  owned.push_back(Request("/missing.css", 404, "text/css", "gone", 14));
  std::vector<CWinInetRequest*> requests;
  for (const auto& request : owned) requests.push_back(request.get());

  // FormatHar returns the archive as text; parsing it back lets the test check fields rather than
  // exact formatting.
  const auto har = nlohmann::json::parse(report::FormatHar(Page(), requests, kStart, platform::kTicksPerMs));
  const auto& log = har["log"];
  EXPECT_EQ(log["version"], "1.2");
  EXPECT_EQ(log["pages"][0]["startedDateTime"], "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(log["pages"][0]["pageTimings"], (nlohmann::json{{"onContentLoad", 180}, {"onLoad", 300}}));
  EXPECT_EQ(log["pages"][0]["_domElements"], 41);
  const auto& entries = log["entries"];
  ASSERT_EQ(entries.size(), 4u);
  std::vector<std::string> urls;
  for (const auto& entry : entries) urls.push_back(entry["request"]["url"]);
  EXPECT_EQ(urls, (std::vector<std::string>{"http://www.example.test:8080/?q=1&r", "http://www.example.test:8080/a.png",
                                            "http://www.example.test:8080/latin1.txt",
                                            "http://www.example.test:8080/missing.css"}));
  const auto& page = entries[0];
  EXPECT_EQ(page["startedDateTime"], "2023-11-14T22:13:20.123Z");
  // Entry start times are the page start plus the request's offset from kStart; a.png starts 10 ms
  // in.
  EXPECT_EQ(entries[1]["startedDateTime"], "2023-11-14T22:13:20.133Z");
  EXPECT_EQ(page["serverIPAddress"], "192.0.2.10");
  EXPECT_EQ(page["connection"], "3");
  EXPECT_EQ(page["request"]["headers"][0], (nlohmann::json{{"name", "Host"}, {"value", "www.example.test:8080"}}));
  // "b=" gives a cookie with an empty value, just as "r" without "=" gives an empty query value.
  EXPECT_EQ(page["request"]["cookies"], nlohmann::json::parse(R"([{"name":"a","value":"1"},{"name":"b","value":""}])"));
  EXPECT_EQ(page["request"]["queryString"],
            nlohmann::json::parse(R"([{"name":"q","value":"1"},{"name":"r","value":""}])"));
  EXPECT_EQ(page["response"]["statusText"], "OK");
  EXPECT_EQ(page["response"]["cookies"], nlohmann::json::parse(R"([{"name":"id","value":"7"}])"));
  EXPECT_EQ(page["response"]["content"]["text"], "<html>\xc3\xa9</html>");
  EXPECT_EQ(page["timings"]["wait"], 20);
  EXPECT_EQ(page["timings"]["receive"], 3);
  EXPECT_FALSE(entries[1]["response"]["content"].contains("text")) << "no image in the archive";
  // The Latin-1 body is not valid UTF-8, so it is stored base64-encoded rather than as plain text.
  EXPECT_EQ(entries[2]["response"]["content"]["encoding"], "base64");
  EXPECT_EQ(entries[2]["response"]["content"]["text"], "Y2Fm6Q==");
  // The 404 answer keeps its status but no body text.
  EXPECT_FALSE(entries[3]["response"]["content"].contains("text")) << "only 200 answers";
  EXPECT_EQ(entries[3]["response"]["status"], 404);
}

TEST(Har, TheFormatsSchemaAcceptsIt) {
  auto request = Request("/", 200, "text/html", "<html></html>", 0);
  // The failed request has status -1, no headers, no peer address and no socket, and the page has
  // no content-loaded time, so missing values must still produce a valid archive.
  auto failed = Request("/gone", -1, "", "", 4);
  failed->statusSeen = false;
  failed->responseHeaders.clear();
  failed->requestHeaders.clear();
  failed->peerAddress = {};
  failed->socketId = 0;
  std::vector<CWinInetRequest*> requests = {request.get(), failed.get()};
  report::HarPage page = Page();
  page.onContentLoadMs = -1;
  // The process id in the file name keeps runs going at the same time from writing over each
  // other's archive.
  const auto path = std::filesystem::temp_directory_path() / ("loadprobe-har-" + std::to_string(getpid()) + ".har");
  std::ofstream(path) << report::FormatHar(page, requests, kStart, platform::kTicksPerMs);
  const std::string command = std::string("python3 ") + HAR_VALIDATOR + " " + path.string();
  // The validator script is run with python3, and an exit status of 0 means the archive passed the
  // schema check.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::filesystem::remove(path);
}

}  // namespace
