// Browser requests: filters, the block decision, user-agent and header changes, and the
// status sequences that fill a request's fields.
#include <map>
#include <set>

#include "net/url.h"
#include "net/wininet_events.h"
#include "tests/net/tracker_harness.h"

namespace net_test {
namespace {

using net::RequestStep;
using wininet::kFlagAsync;
using wininet::kFlagSecure;

TEST(FilterTest, MatchesEmptyStarEqualOrTheWholeTextCaseInsensitively) {
  struct Case {
    const char* text;
    const char* pattern;
    bool matches;
  };
  const Case cases[] = {
      {"", "", false},
      {"", "*", false},
      {"www.example.test", "", true},
      {"www.example.test", "*", true},
      {"WWW.Example.test", "www.example.TEST", true},
      {"www.example.test", ".*\\.example\\.test", true},
      {"WWW.EXAMPLE.TEST", "www\\.example\\.test", true},
      {"www.example.test", "example", false},
      {"www.example.test", "www", false},
      {"cdn1.example.test", "cdn[0-9]\\.example\\.test", true},
      {"cdn1.example.test", "(cdn|img)\\d\\..*", true},
      {"a(b", "a(b", true},
      {"a(bc", "a(b.", false},
      {"abc", "[", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!", "(a+)+b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CWinInetEvents::MatchesFilter(c.text, c.pattern), c.matches) << c.text << " ~ " << c.pattern;
  }
}

class RequestTrackerTest : public TrackerTest {
 protected:
  static constexpr RequestHandle kInternet = 1;
  static constexpr RequestHandle kConnect = 2;

  void SetUp() override {
    TrackerTest::SetUp();
    engine->AfterInternetOpen(kInternet, "agent", 0, "", "", kFlagAsync);
  }

  CWinInetRequest* Open(RequestHandle handle, const std::string& host, std::string object = "/", uint32_t flags = 0,
                        uint32_t openError = 0, bool* blockedOut = nullptr) {
    std::string server = host;
    engine->BeforeInternetConnect(kInternet, server);
    engine->AfterInternetConnect(kConnect + handle, host, kInternet);
    bool blocked = false;
    auto owned =
        engine->BeforeHttpOpenRequest(kConnect + handle, "GET", object, "HTTP/1.1", "", "*/*", flags, 0, blocked);
    if (blockedOut != nullptr) *blockedOut = blocked;
    CWinInetRequest* request = owned.get();
    engine->AfterHttpOpenRequest(openError == 0 ? handle : 0, std::move(owned), openError);
    return request;
  }

  void Status(RequestHandle handle, RequestStep step) { engine->OnStatusCallback(handle, {.step = step}); }
  void Count(RequestHandle handle, RequestStep step, uint32_t count) {
    engine->OnStatusCallback(handle, {.step = step, .bytes = count});
  }
  void Resolving(RequestHandle handle, const char* name) {
    engine->OnStatusCallback(handle, {.step = RequestStep::kResolvingName, .text = name});
  }
  void Complete(RequestHandle handle) { Status(handle, RequestStep::kRequestComplete); }
  void Fail(RequestHandle handle, uint32_t error) {
    engine->OnStatusCallback(handle, {.step = RequestStep::kRequestComplete, .failed = true, .error = error});
  }
  // A redirect to an absolute URL, split as the adapter splits it.
  void Redirect(RequestHandle handle, const std::string& url) {
    net::RequestStatus status{.step = RequestStep::kRedirect, .text = url};
    status.target = net::SplitUrl(url);
    engine->OnStatusCallback(handle, status);
  }

  // Resolving, resolved, connecting, connected, sending, sent, response, complete.
  void FullSequence(RequestHandle handle, int64_t dnsMs, int64_t connectMs, int64_t sslMs, int64_t ttfbMs) {
    Resolving(handle, "www.example.test");
    Advance(dnsMs);
    Status(handle, RequestStep::kNameResolved);
    Status(handle, RequestStep::kConnectingToServer);
    Advance(connectMs);
    Status(handle, RequestStep::kConnectedToServer);
    Advance(sslMs);
    Status(handle, RequestStep::kSendingRequest);
    Count(handle, RequestStep::kRequestSent, 310);
    Advance(ttfbMs);
    Count(handle, RequestStep::kResponseReceived, 1200);
    Advance(8);
    Complete(handle);
  }

  std::vector<CWinInetRequest*> Requests() {
    std::vector<CWinInetRequest*> found;
    for (const auto& event : engine->events) {
      if (event->type == kWinInetRequestType) found.push_back(static_cast<CWinInetRequest*>(event.get()));
    }
    return found;
  }
};

TEST_F(RequestTrackerTest, BlockDecisionUsesSubstringsFiltersAndTheAdList) {
  struct Case {
    std::vector<std::string> blockList;
    int32_t blockads;
    std::vector<std::string> adBlockList;
    std::string object;
    bool blocked;
    bool byAd;
  };
  const Case cases[] = {
      {{"ads.js"}, 0, {}, "/static/ads.js?v=1", true, false},
      {{"  ads.js  "}, 0, {}, "/static/ads.js", true, false},
      {{"", "   "}, 0, {}, "/anything", false, false},
      {{"http://www\\.example\\.test/img/.*\\.gif"}, 0, {}, "/img/a.GIF", true, false},
      {{"http://www\\.example\\.test/img/.*\\.gif"}, 0, {}, "/img/a.png", false, false},
      {{"track("}, 0, {}, "/track(1)", true, false},
      {{"track("}, 0, {}, "/trac", false, false},
      {{}, 1, {"/banner/"}, "/banner/x.png", true, true},
      {{}, 0, {"/banner/"}, "/banner/x.png", false, false},
      {{}, 1, {"/BANNER/"}, "/banner/x.png", false, false},
  };
  RequestHandle handle = 100;
  for (const Case& c : cases) {
    engine->networkSettings.blockList = c.blockList;
    engine->networkSettings.blockads = c.blockads;
    engine->adBlockList = c.adBlockList;
    engine->blockedRequests.clear();
    engine->blockedAdRequests.clear();
    bool blocked = false;
    CWinInetRequest* request = Open(++handle, "www.example.test", c.object, 0, 0, &blocked);
    EXPECT_EQ(blocked, c.blocked) << c.object;
    EXPECT_EQ(request == nullptr, c.blocked) << c.object;
    const std::string url = "http://www.example.test" + c.object;
    EXPECT_EQ(engine->blockedRequests,
              c.blocked && !c.byAd ? std::vector<std::string>{url} : std::vector<std::string>{});
    EXPECT_EQ(engine->blockedAdRequests, c.byAd ? std::vector<std::string>{url} : std::vector<std::string>{});
  }
}

TEST(UserAgentTest, AgentStringsAreTaggedOnce) {
  const std::string tag = UserAgentTag(377);
  EXPECT_EQ(tag, "; VLTR 2.377");
  struct Case {
    const char* agent;
    const char* tagged;
  };
  const Case cases[] = {
      {"Mozilla/5.0 (X11; Linux x86_64) Chrome/120", "Mozilla/5.0 (X11; Linux x86_64; VLTR 2.377) Chrome/120"},
      {"Mozilla/5.0 (a) (b)", "Mozilla/5.0 (a) (b; VLTR 2.377)"},
      {"curl/8.0", "curl/8.0; VLTR 2.377"},
      {"", "; VLTR 2.377"},
  };
  for (const Case& c : cases) EXPECT_EQ(TagAgent(c.agent, tag), c.tagged);
}

TEST(UserAgentTest, HeaderBlocksGetTheTagOrTheWholeCustomValue) {
  const std::string tag = "; VLTR 2.9";
  struct Case {
    std::string headers;
    std::string userAgent;
    bool tagWanted;
    std::string expected;
  };
  const Case cases[] = {
      {"Accept: */*\r\nUser-Agent: Mozilla/5.0 (X11; Linux)\r\nHost: a\r\n", "", true,
       "Accept: */*\r\nUser-Agent: Mozilla/5.0 (X11; Linux; VLTR 2.9)\r\nHost: a\r\n"},
      {"user-agent: Mozilla/5.0 (X11) Chrome (KHTML)\r\n", "", true,
       "user-agent: Mozilla/5.0 (X11) Chrome (KHTML; VLTR 2.9)\r\n"},
      {"User-Agent: curl/8.0\r\nAccept: text/html (x)\r\n", "", true,
       "User-Agent: curl/8.0; VLTR 2.9\r\nAccept: text/html (x)\r\n"},
      {"User-Agent: curl/8.0", "", true, "User-Agent: curl/8.0; VLTR 2.9"},
      {"User-Agent: Mozilla/5.0 (X11; VLTR 2.9)\r\n", "", true, "User-Agent: Mozilla/5.0 (X11; VLTR 2.9)\r\n"},
      {"User-Agent: Mozilla/5.0 (X11)\r\n", "", false, "User-Agent: Mozilla/5.0 (X11)\r\n"},
      {"Accept: */*\r\nUser-Agent: Mozilla/5.0 (X11)", "Custom/1.0", true, "Accept: */*\r\nUser-Agent: Custom/1.0"},
      {"User-Agent: Mozilla/5.0 (X11)\r\nAccept: */*\r\n", "Custom/1.0", true,
       "User-Agent: Custom/1.0\r\nAccept: */*\r\n"},
      {"User-Agent:\r\nAccept: */*\r\n", "Custom/1.0", true, "User-Agent:Custom/1.0\r\nAccept: */*\r\n"},
      {"User-Agent\r\nAccept: */*\r\n", "Custom/1.0", true, "User-Agent\r\nAccept: */*\r\n"},
      {"Accept: */*\r\n", "Custom/1.0", true, "Accept: */*\r\n"},
      {"", "", true, ""},
  };
  for (const Case& c : cases) {
    std::string headers = c.headers;
    RewriteUserAgentHeader(headers, c.userAgent, c.tagWanted, tag);
    EXPECT_EQ(headers, c.expected) << c.headers;
  }
}

TEST(HeaderRemovalTest, EveryOccurrenceIsCutThroughItsLineFeed) {
  struct Case {
    std::string headers;
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"A: 1\r\nX-Test: one\r\nB: 2\r\nX-Test: two\r\n", "X-Test", "A: 1\r\nB: 2\r\n"},
      {"A: 1\r\nX-Test: last", "X-Test", "A: 1\r\n"},
      {"A: 1\r\nx-test: lower\r\n", "X-Test", "A: 1\r\nx-test: lower\r\n"},
      {"Referer: /X-Test\r\nB: 2\r\n", "X-Test", "Referer: /B: 2\r\n"},
      {"A: 1\r\n", "", "A: 1\r\n"},
  };
  for (const Case& c : cases) {
    std::string headers = c.headers;
    RemoveHeaderLines(headers, c.name);
    EXPECT_EQ(headers, c.expected) << c.headers;
  }
}

TEST_F(RequestTrackerTest, AgentAtOpenIsReplacedOrTaggedOnlyWhileMeasuring) {
  const std::string tag = UserAgentTag(engine->buildNumber);
  struct Case {
    bool active;
    std::string userAgent;
    int32_t keepua;
    bool modify;
    std::string agent;
    std::string expected;
  };
  const Case cases[] = {
      {true, "", 0, true, "Mozilla/5.0 (X11)", "Mozilla/5.0 (X11" + tag + ")"},
      {true, "", 0, true, "Mozilla/5.0 (X11" + tag + ")", "Mozilla/5.0 (X11" + tag + ")"},
      {true, "", 1, true, "Mozilla/5.0 (X11)", "Mozilla/5.0 (X11)"},
      {true, "", 0, false, "Mozilla/5.0 (X11)", "Mozilla/5.0 (X11)"},
      {true, "Custom/2", 1, false, "Mozilla/5.0 (X11)", "Custom/2"},
      {false, "Custom/2", 0, true, "Mozilla/5.0 (X11)", "Mozilla/5.0 (X11)"},
  };
  for (const Case& c : cases) {
    engine->active = c.active ? 1 : 0;
    engine->networkSettings.userAgent = c.userAgent;
    engine->networkSettings.keepua = c.keepua;
    engine->networkSettings.modifyUserAgent = c.modify;
    std::string agent = c.agent;
    engine->BeforeInternetOpen(agent);
    EXPECT_EQ(agent, c.expected);
  }
}

TEST_F(RequestTrackerTest, SetHeadersReplaceAndAddedHeadersAddForMatchingHosts) {
  engine->networkSettings.setHeaders = {{"X-Test: mine", ".*\\.example\\.test"}, {"X-Other: no", "other.test"}};
  engine->networkSettings.addHeaders = {{"X-Added: 1", ""}, {"", ""}, {"X-Skipped: 1", "other\\.test"}};
  Open(5, "www.example.test");
  std::string headers = "Accept: */*\r\nX-Test: a\r\nUser-Agent: UA (x)\r\nX-Test: b\r\n";
  engine->BeforeHttpSendRequest(5, headers, nullptr, 0);
  EXPECT_EQ(headers, "Accept: */*\r\nUser-Agent: UA (x" + UserAgentTag(engine->buildNumber) + ")\r\n");
  ASSERT_EQ(services.added.size(), 2u);
  EXPECT_EQ(services.added[0].lines, "X-Added: 1\r\n");
  EXPECT_EQ(services.added[0].mode, net::HeaderMode::kAdd);
  EXPECT_EQ(services.added[1].lines, "X-Test: mine\r\n");
  EXPECT_EQ(services.added[1].mode, net::HeaderMode::kReplaceOrAdd);
}

TEST_F(RequestTrackerTest, HostUrlOverrideRenamesTheServerAndPrefixesTheObject) {
  engine->networkSettings.hostUrlOverrides = {{"*", "proxy.test"}};
  std::string server = "www.example.test";
  engine->BeforeInternetConnect(kInternet, server);
  EXPECT_EQ(server, "proxy.test");
  engine->AfterInternetConnect(kConnect, "www.example.test", kInternet);
  std::string object = "/page.html";
  uint32_t flags = 0;
  bool blocked = false;
  auto request = engine->BeforeHttpOpenRequest(kConnect, "GET", object, "", "", "", flags, 0, blocked);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(object, "/www.example.test/page.html");
  EXPECT_EQ(request->host, "proxy.test");
  engine->AfterHttpOpenRequest(9, std::move(request), 0);
}

TEST_F(RequestTrackerTest, HostOverrideAndBasicAuthHeadersAreAddedWithoutLoggingCredentials) {
  engine->networkSettings.hostOverrides = {{"www.example.test", "staging.test"}};
  engine->networkSettings.basicAuth = "user:s3cret-pass";
  Open(6, "WWW.example.test");
  const auto lines = services.AddedLines(6);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Authorization: Basic dXNlcjpzM2NyZXQtcGFzcw==\r\n");
  EXPECT_EQ(lines[1], "Host: staging.test\r\n");
  EXPECT_EQ(lines[2], "x-Host: WWW.example.test\r\n");
  for (const auto& added : services.added) EXPECT_EQ(added.mode, net::HeaderMode::kReplaceOrAdd);

  engine->networkSettings.scriptBasicAuth = "other:pw";
  Open(7, "other.test");
  EXPECT_EQ(services.AddedLines(7).at(0), "Authorization: Basic b3RoZXI6cHc=\r\n");
  EXPECT_EQ(engine->networkSettings.basicAuth, "other:pw");
  engine->networkSettings.basicAuth = engine->networkSettings.scriptBasicAuth = "no-colon";
  Open(8, "third.test");
  EXPECT_TRUE(services.AddedLines(8).empty());
  engine->networkSettings.scriptBasicAuth.clear();
  engine->networkSettings.basicAuth = "u:" + std::string(800, 'p');  // encodes past 1024 characters
  Open(10, "fourth.test");
  EXPECT_TRUE(services.AddedLines(10).empty());

  FullSequence(6, 1, 1, 1, 1);
  engine->OnInternetCloseHandle(6);
  for (const char* secret : {"s3cret", "dXNlcjpzM2NyZXQtcGFzcw", "other:pw", "b3RoZXI6cHc"}) {
    EXPECT_FALSE(LogHas(secret)) << secret;
  }
}

TEST_F(RequestTrackerTest, PlainRequestTakesItsTimesFromTheStatusSequence) {
  const std::string sentHeaders = "GET / HTTP/1.1\r\nHost: www.example.test\r\n\r\n";
  engine->OnResponse(11, {.requestHeaders = sentHeaders,
                          .status = 200,
                          .responseHeaders = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n"});
  CWinInetRequest* request = Open(11, "www.example.test", "/index.html");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->start, 0) << "taken from the first network status";
  Advance(5);
  const int64_t first = now;
  FullSequence(11, 14, 23, 0, 61);
  EXPECT_EQ(request->start, first);
  EXPECT_EQ(request->dnsMs, 14);
  EXPECT_EQ(request->connectMs, 23);
  EXPECT_EQ(request->sslMs, -1);
  EXPECT_EQ(request->ttfbMs, 61);
  EXPECT_EQ(request->bytesOut, 310u);
  EXPECT_EQ(request->bytesIn, 1200u);
  EXPECT_EQ(request->status, 200);
  EXPECT_EQ(request->resolvedName, "www.example.test");
  EXPECT_EQ(request->requestHeaders, sentHeaders);
  EXPECT_TRUE(request->basePage);
  EXPECT_TRUE(request->statusSeen);
  EXPECT_EQ(engine->lastRequestTime, now);
  Advance(3);
  engine->OnInternetCloseHandle(11);
  EXPECT_EQ(request->closeTime, now);
  EXPECT_EQ(engine->requestsByHandle.count(11), 0u);
  EXPECT_EQ(request->scheme, "http:");
  EXPECT_EQ(request->host + request->object, "www.example.test/index.html");
}

TEST_F(RequestTrackerTest, TlsRequestMeasuresTheHandshakeAndIgnoresCertificatesWhenAsked) {
  engine->networkSettings.ignoreSSL = true;
  services.securityFlags[12] = net::kSecurityFlagSecure;
  CWinInetRequest* request = Open(12, "secure.example.test", "/", kFlagSecure);
  ASSERT_NE(request, nullptr);
  EXPECT_TRUE(request->secure);
  EXPECT_EQ(request->scheme, "https:");
  std::string headers;
  engine->BeforeHttpSendRequest(12, headers, nullptr, 0);
  EXPECT_EQ(services.securityFlags[12], 0xF381u);
  FullSequence(12, 3, 20, 47, 30);
  EXPECT_EQ(request->sslMs, 47);
  EXPECT_EQ(request->connectMs, 20);
}

TEST_F(RequestTrackerTest, CacheHitWithReadsOnlyTakesItsHeadersFromWhatTheBrowserTold) {
  const net::HttpResponse fake{.requestHeaders = "GET /app.js HTTP/1.1\r\n\r\n",
                               .status = 200,
                               .responseHeaders = "HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\n\r\n",
                               .contentType = "application/javascript; charset=utf-8"};
  engine->OnResponse(13, fake);
  CWinInetRequest* request = Open(13, "www.example.test", "/app.js");
  Advance(2);
  engine->OnInternetReadFile(13, "var a;", 6);
  engine->OnInternetReadFile(13, "var b;", 6);
  EXPECT_TRUE(request->activitySeen);
  EXPECT_FALSE(request->statusSeen);
  EXPECT_EQ(request->status, 200);
  EXPECT_EQ(request->cachedResponseHeaders, fake.responseHeaders);
  EXPECT_TRUE(request->responseHeaders.empty());
  EXPECT_EQ(request->requestHeaders, fake.requestHeaders);
  EXPECT_EQ(request->body, "var a;var b;");
  EXPECT_EQ(request->bodyLength, 12u);
  EXPECT_EQ(request->body.c_str()[12], '\0');
}

TEST_F(RequestTrackerTest, BodiesAreKeptForTextScriptJsonAndImagesOnly) {
  struct Case {
    const char* contentType;
    bool kept;
  };
  const Case cases[] = {{"text/css", true},         {"IMAGE/PNG", true},
                        {"application/json", true}, {"application/x-javascript", true},
                        {"font/woff2", false},      {"application/octet-stream", false}};
  RequestHandle handle = 200;
  for (const Case& c : cases) {
    engine->OnResponse(++handle, {.contentType = c.contentType});
    CWinInetRequest* request = Open(handle, "www.example.test");
    engine->OnInternetReadFile(handle, "data", 4);
    EXPECT_EQ(request->bodyLength, c.kept ? 4u : 0u) << c.contentType;
  }
}

TEST_F(RequestTrackerTest, ReadWithoutItsBytesCompletesACacheHitAndKeepsNothing) {
  engine->OnResponse(17, {.status = 200, .contentType = "text/html"});
  CWinInetRequest* request = Open(17, "www.example.test");
  Advance(3);
  engine->OnInternetReadFile(17, nullptr, 40);
  EXPECT_TRUE(request->activitySeen);
  EXPECT_EQ(request->status, 200);
  EXPECT_EQ(request->end, now);
  EXPECT_EQ(request->bodyLength, 0u);
  engine->OnInternetReadFile(17, "<p>", 3);
  EXPECT_EQ(request->body, "<p>");
}

TEST_F(RequestTrackerTest, FromCacheFlagAtCompletionReports304) {
  engine->OnResponse(14, {.responseHeaders = "HTTP/1.1 200 OK\r\n\r\n", .fromCache = true});
  CWinInetRequest* request = Open(14, "www.example.test");
  FullSequence(14, 1, 1, 1, 1);
  EXPECT_EQ(request->status, 304);
  EXPECT_EQ(request->cachedResponseHeaders, "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(request->responseHeaders, "HTTP/1.1 304 Not Modified\nFull response not available\n");
}

TEST_F(RequestTrackerTest, RedirectOfTheBasePageMovesItToTheNewRecord) {
  engine->OnResponse(15, {.status = 302, .responseHeaders = "HTTP/1.1 302 Found\r\n\r\n"});
  CWinInetRequest* first = Open(15, "example.test", "/");
  Resolving(15, "example.test");
  Status(15, RequestStep::kConnectingToServer);
  Status(15, RequestStep::kConnectedToServer);
  Status(15, RequestStep::kSendingRequest);
  Advance(30);
  Redirect(15, "https://www.example.test/home?x=1");
  EXPECT_EQ(first->status, 302);
  EXPECT_FALSE(first->basePage);
  EXPECT_EQ(engine->basePageRedirects, 1);
  EXPECT_EQ(first->closeTime, now);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  CWinInetRequest* second = requests[1];
  EXPECT_TRUE(second->basePage);
  EXPECT_EQ(second->host, "www.example.test");
  EXPECT_EQ(second->object, "/home?x=1");
  EXPECT_EQ(second->scheme, "https:");
  EXPECT_TRUE(second->secure);
  EXPECT_EQ(second->verb, "GET");
  EXPECT_EQ(second->start, now) << "a redirect's record starts when it is made";
  EXPECT_EQ(engine->requestsByHandle.at(15), second);
  EXPECT_EQ(engine->openRequests.front(), second);
}

TEST_F(RequestTrackerTest, BlockedRedirectClosesTheHandleAndMakesNoRecord) {
  engine->networkSettings.blockList = {"tracker.test"};
  CWinInetRequest* first = Open(16, "www.example.test");
  Status(16, RequestStep::kSendingRequest);
  Redirect(16, "http://tracker.test/pixel");
  EXPECT_EQ(services.closed, std::vector<RequestHandle>{16});
  EXPECT_EQ(engine->blockedRequests, std::vector<std::string>{"http://tracker.test/pixel"});
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_TRUE(first->basePage) << "not moved: nothing followed";
  EXPECT_EQ(engine->basePageRedirects, 0);
}

TEST_F(RequestTrackerTest, FailedOpensReportTheirErrorOrNinetyThousandPlusIt) {
  struct Case {
    uint32_t error;
    int32_t status;
  };
  const Case cases[] = {{12007, 12007}, {400, 400}, {399, 90399}, {5, 90005}};
  RequestHandle handle = 300;
  for (const Case& c : cases) {
    CWinInetRequest* request = Open(++handle, "www.example.test", "/", 0, c.error);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->status, c.status);
    EXPECT_TRUE(request->activitySeen);
    EXPECT_NE(request->start, 0);
    EXPECT_EQ(request->end, now);
  }
}

TEST_F(RequestTrackerTest, RequestNeverCompletedIsReported9999UnlessClosed) {
  struct Case {
    bool closed;
    int32_t status;
  };
  for (const Case& c : {Case{false, 9999}, Case{true, 0}}) {
    const RequestHandle handle = c.closed ? 21 : 20;
    CWinInetRequest* request = Open(handle, "www.example.test");
    Status(handle, RequestStep::kSendingRequest);
    Fail(handle, 0);
    if (c.closed) engine->OnInternetCloseHandle(handle);
    request->Process();
    EXPECT_EQ(request->status, c.status);
  }
}

// The last network step reached before the failure, and the failure.
struct EarlyFailure {
  RequestStep lastStep;
  uint32_t error;
};

class EarlyFailureTest : public RequestTrackerTest, public ::testing::WithParamInterface<EarlyFailure> {};

TEST_P(EarlyFailureTest, AFirstRequestThatFailsBeforeSendingIsTheBasePage) {
  const EarlyFailure c = GetParam();
  CWinInetRequest* failed = Open(30, "unreachable.test");
  ASSERT_NE(failed, nullptr);
  Resolving(30, "unreachable.test");
  if (c.lastStep == RequestStep::kConnectingToServer) Status(30, RequestStep::kConnectingToServer);
  Fail(30, c.error);
  EXPECT_TRUE(failed->basePage);
  EXPECT_EQ(failed->status, static_cast<int32_t>(c.error));

  // The next request that sends is not another base page.
  CWinInetRequest* next = Open(31, "www.example.test");
  FullSequence(31, 1, 1, 1, 1);
  EXPECT_FALSE(next->basePage);
}

INSTANTIATE_TEST_SUITE_P(NameOrConnection, EarlyFailureTest,
                         ::testing::Values(EarlyFailure{RequestStep::kResolvingName, 12007},
                                           EarlyFailure{RequestStep::kConnectingToServer, 12029}));

TEST_F(RequestTrackerTest, SynchronousHandlesAreNotTrackedButUnknownConnectsAre) {
  engine->AfterInternetOpen(50, "agent", 0, "", "", 0);
  engine->AfterInternetConnect(51, "sync.test", 50);
  std::string object = "/";
  uint32_t flags = 0;
  bool blocked = false;
  EXPECT_EQ(engine->BeforeHttpOpenRequest(51, "GET", object, "", "", "", flags, 0, blocked), nullptr);
  auto tracked = engine->BeforeHttpOpenRequest(999, "GET", object, "", "", "", flags, 0, blocked);
  ASSERT_NE(tracked, nullptr);
  EXPECT_TRUE(tracked->host.empty());
  engine->AfterHttpOpenRequest(52, std::move(tracked), 0);
}

TEST_F(RequestTrackerTest, ClosingFindsTheDomRequestTheEndRequestAndRequiredRequests) {
  engine->domRequest = "/widget.js";
  engine->domRequestMode = RequestMoment::kStart;
  engine->endRequest = "beacon";
  engine->requiredRequests = {"nothing", "/widget", "/widget.js"};
  CWinInetRequest* request = Open(30, "www.example.test", "/widget.js");
  Status(30, RequestStep::kSendingRequest);
  const int64_t sent = now;
  Advance(20);
  engine->OnInternetCloseHandle(30);
  EXPECT_EQ(engine->domElementTime, sent);
  EXPECT_EQ(request->status, 0) << "closed before any response";
  EXPECT_EQ(engine->requiredRequests, (std::vector<std::string>{"nothing", "/widget.js"}));
  EXPECT_FALSE(engine->endRequestSeen);
  Open(31, "www.example.test", "/beacon?id=1");
  Status(31, RequestStep::kSendingRequest);
  Advance(7);
  engine->OnInternetCloseHandle(31);
  EXPECT_TRUE(engine->endRequestSeen);
  EXPECT_EQ(engine->endTime, now);
}

TEST_F(RequestTrackerTest, SocketRecordsJoinTheirRequestByConnection) {
  const net::ConnectionKey connection{Ip("192.0.2.80"), 80, 0};
  engine->OnResponse(40, {.connection = connection});
  CWinInetRequest* request = Open(40, "www.example.test");
  // The socket's view comes first: the browser reports its timing afterwards.
  engine->OnSocketCreate(900);
  engine->OnConnect(900, Ip("192.0.2.80"), 80);
  Advance(18);
  engine->OnConnected(900);
  std::string head = "GET / HTTP/1.1\r\nHost: www.example.test\r\n\r\n";
  engine->OnSend(900, head.size(), reinterpret_cast<uint8_t*>(head.data()));
  const std::string response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  engine->OnRecv(900, response.size(), reinterpret_cast<const uint8_t*>(response.data()));

  Status(40, RequestStep::kConnectingToServer);
  Status(40, RequestStep::kConnectedToServer);
  Status(40, RequestStep::kSendingRequest);
  Count(40, RequestStep::kRequestSent, 0);
  ASSERT_NE(request->socketRequest, nullptr);
  EXPECT_EQ(request->socketRequest->winInetRequest, request);
  EXPECT_EQ(request->PeerIpv4(), Ip("192.0.2.80"));
  EXPECT_EQ(request->socketId, 1);
  Complete(40);
  EXPECT_EQ(request->bytesOut, head.size());
  EXPECT_EQ(request->status, 404);

  // A request on another connection is not joined.
  engine->OnResponse(41, {.connection = net::ConnectionKey{Ip("192.0.2.81"), 80, 0}});
  CWinInetRequest* other = Open(41, "www.example.test");
  Status(41, RequestStep::kConnectingToServer);
  Count(41, RequestStep::kRequestSent, 0);
  EXPECT_EQ(other->socketRequest, nullptr);
  EXPECT_EQ(other->socketId, 0);
}

TEST_F(RequestTrackerTest, RequestsOnTwoConnectionsToOneServerJoinTheSocketThatCarriedThem) {
  const net::ConnectionKey server{Ip("192.0.2.90"), 80, 0};
  for (RequestHandle handle : {50, 51, 52}) engine->OnResponse(handle, {.connection = server});
  CWinInetRequest* script = Open(50, "www.example.test", "/a.js");
  CWinInetRequest* image = Open(51, "www.example.test", "/b.png?v=1#top");
  CWinInetRequest* secure = Open(52, "www.example.test", "/c.css");
  for (int64_t socket : {910, 911, 912}) {
    engine->OnSocketCreate(socket);
    engine->OnConnect(socket, Ip("192.0.2.90"), 80);
    engine->OnConnected(socket);
  }
  std::string first = "GET /a.js HTTP/1.1\r\nHost: www.example.test\r\n\r\n";
  std::string second = "GET /b.png?v=1 HTTP/1.1\r\nHost: www.example.test\r\n\r\n";
  std::string handshake = "\x16\x03\x01\x02\x00\x01";
  engine->OnSend(910, first.size(), reinterpret_cast<uint8_t*>(first.data()));
  engine->OnSend(911, second.size(), reinterpret_cast<uint8_t*>(second.data()));
  engine->OnSend(912, handshake.size(), reinterpret_cast<uint8_t*>(handshake.data()));

  // The browser reports the script's send after the image's went out: newest is wrong.
  for (RequestHandle handle : {50, 51, 52}) {
    Status(handle, RequestStep::kSendingRequest);
    Count(handle, RequestStep::kRequestSent, 0);
  }
  ASSERT_NE(script->socketRequest, nullptr);
  ASSERT_NE(image->socketRequest, nullptr);
  EXPECT_EQ(script->socketRequest->socket, 910);
  EXPECT_EQ(image->socketRequest->socket, 911);
  EXPECT_EQ(secure->socketRequest, nullptr) << "an encrypted connection shows no request line";
}

// Plain-HTTP exchanges as the socket and the browser report them, in the order a busy
// machine hands the reports over.
class SocketJoinTest : public RequestTrackerTest {
 protected:
  void Connect(int64_t socket, const char* address) {
    engine->OnSocketCreate(socket);
    engine->OnConnect(socket, Ip(address), 80);
    Advance(5);
    engine->OnConnected(socket);
  }
  void Send(int64_t socket, const std::string& object) {
    std::string head = "GET " + object + " HTTP/1.1\r\nHost: www.example.test\r\n\r\n";
    engine->OnSend(socket, head.size(), reinterpret_cast<uint8_t*>(head.data()));
  }
  void Receive(int64_t socket) {
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    engine->OnRecv(socket, response.size(), reinterpret_cast<const uint8_t*>(response.data()));
  }
  // The browser's report of an exchange: its connection, then its steps up to the response.
  void Reported(RequestHandle handle, const char* address) {
    engine->OnResponse(handle, {.connection = net::ConnectionKey{Ip(address), 80, 0}});
    Status(handle, RequestStep::kSendingRequest);
    Count(handle, RequestStep::kRequestSent, 0);
    Count(handle, RequestStep::kResponseReceived, 0);
  }
};

TEST_F(SocketJoinTest, RequestsJoinTheSocketThatCarriedThemWhicheverReportComesFirst) {
  // Two requests one after the other on one kept-alive socket, a third on another socket.
  // Steps: S send, R response on the wire, B the browser's report; a, b, c the requests.
  const char* orders[] = {
      "Sa Ra Sb Rb Sc Rc Ba Bb Bc",  // the browser reports last
      "Ba Bb Bc Sa Ra Sb Rb Sc Rc",  // the browser reports first
      "Sa Ra Sb Bb Sc Bc Rb Rc Ba",  // the first request's report after the next send on its socket
      "Bc Sa Sc Ra Rc Ba Sb Bb Rb",
  };
  int64_t socket = 950;
  RequestHandle handle = 90;
  for (const char* order : orders) {
    SCOPED_TRACE(order);
    const int64_t kept = socket++;
    const int64_t other = socket++;
    Connect(kept, "192.0.2.97");
    Connect(other, "192.0.2.97");
    const std::map<char, std::pair<int64_t, std::string>> onWire = {
        {'a', {kept, "/a.js"}}, {'b', {kept, "/b.png"}}, {'c', {other, "/c.css"}}};
    std::map<char, RequestHandle> handles;
    std::map<char, CWinInetRequest*> requests;
    for (const auto& [name, wire] : onWire) {
      handles[name] = handle;
      requests[name] = Open(handle++, "www.example.test", wire.second);
    }
    for (const char* step = order; *step != 0; step += 3) {
      const char name = step[1];
      const int64_t on = onWire.at(name).first;
      switch (step[0]) {
        case 'S': Send(on, onWire.at(name).second); break;
        case 'R': Receive(on); break;
        case 'B': Reported(handles[name], "192.0.2.97"); break;
      }
      Advance(3);
      if (step[2] == 0) break;
    }
    std::set<CSocketRequest*> joined;
    for (const auto& [name, wire] : onWire) {
      SCOPED_TRACE(wire.second);
      CWinInetRequest& request = *requests[name];
      ASSERT_NE(request.socketRequest, nullptr);
      EXPECT_EQ(request.socketRequest->winInetRequest, &request);
      EXPECT_EQ(request.socketRequest->socket, wire.first);
      EXPECT_TRUE(request.socketRequest->outData.data.starts_with("GET " + wire.second + " "));
      EXPECT_EQ(request.socketId, request.socketRequest->socketId);
      EXPECT_NE(request.socketId, 0);
      EXPECT_EQ(request.PeerIpv4(), Ip("192.0.2.97"));
      joined.insert(request.socketRequest);
    }
    EXPECT_EQ(joined.size(), 3u) << "each request its own exchange on the wire";
    EXPECT_EQ(requests['a']->socketId, requests['b']->socketId);
    EXPECT_NE(requests['a']->socketId, requests['c']->socketId);
  }
}

TEST_F(SocketJoinTest, AConnectionCountsOnceOnTheFirstRequestItCarriedWithTheLookupThatLedToIt) {
  // The page's document starts the measurement; it never reaches the network here.
  Open(69, "www.example.test", "/");
  Advance(1);
  std::string name = "www.example.test";
  CDnsLookup* lookup = nullptr;
  std::vector<uint32_t> none;
  engine->OnDnsLookupStart(name, lookup, none);
  const int64_t lookupStart = now;
  uint32_t address = Ip("192.0.2.95");
  engine->OnDnsLookupAddress(lookup, address);
  Advance(10);
  engine->OnDnsLookupDone(lookup);
  // Pre-connected before the page asked for anything on it.
  const int64_t connectStart = now;
  Connect(960, "192.0.2.95");
  const int64_t connectEnd = now;
  Advance(100);

  CWinInetRequest* first = Open(70, "www.example.test", "/first");
  CWinInetRequest* second = Open(71, "www.example.test", "/second");
  CWinInetRequest* literal = Open(72, "192.0.2.96", "/literal");
  // The browser times no connect for a pre-connected socket, and a lookup for an address.
  Send(960, "/first");
  Receive(960);
  Reported(70, "192.0.2.95");
  Complete(70);
  Advance(5);
  Send(960, "/second");
  Resolving(71, "www.example.test");
  Status(71, RequestStep::kNameResolved);
  Reported(71, "192.0.2.95");
  Receive(960);
  Complete(71);
  Resolving(72, "192.0.2.96");
  Advance(1);
  Status(72, RequestStep::kNameResolved);
  const int64_t literalConnect = now;
  Connect(961, "192.0.2.96");
  Send(961, "/literal");
  Receive(961);
  Reported(72, "192.0.2.96");
  Complete(72);
  // The browser asks for the name once more, for a connection of its own.
  CWinInetRequest* third = Open(73, "www.example.test", "/third");
  CDnsLookup* again = nullptr;
  engine->OnDnsLookupStart(name, again, none);
  engine->OnDnsLookupAddress(again, address);
  Advance(2);
  engine->OnDnsLookupDone(again);
  Connect(962, "192.0.2.95");
  Send(962, "/third");
  Receive(962);
  Reported(73, "192.0.2.95");
  Complete(73);

  engine->ProcessResults();
  EXPECT_EQ(engine->counts.connections, 3);
  EXPECT_EQ(engine->counts.dnsLookups, 1) << "one name, resolved";
  EXPECT_NE(third->connectStart, 0);
  EXPECT_EQ(third->dnsMs, -1);
  EXPECT_EQ(first->connectStart, connectStart);
  EXPECT_EQ(first->connectEnd, connectEnd);
  EXPECT_EQ(first->connectMs, 5);
  EXPECT_EQ(first->dnsStart, lookupStart);
  EXPECT_EQ(first->dnsMs, 10);
  EXPECT_EQ(first->start, lookupStart) << "the request starts with the phases it carries";
  EXPECT_EQ(second->connectStart, 0);
  EXPECT_EQ(second->connectMs, -1);
  EXPECT_EQ(second->dnsStart, 0) << "the browser's lookup of a known name resolved nothing";
  EXPECT_EQ(second->dnsMs, -1);
  EXPECT_EQ(literal->dnsMs, -1) << "nothing is looked up for an address";
  EXPECT_EQ(literal->connectStart, literalConnect);
  EXPECT_EQ(literal->connectMs, 5);
}

// The browser pre-connects as its navigation starts, a moment before it stamps the first
// request, and its news of that request comes after the hook's news of the connect's end:
// the connect keeps its whole length, neither cut at time zero nor squashed to nothing.
TEST_F(SocketJoinTest, AConnectReportedBeforeTheFirstRequestKeepsItsWholeLength) {
  const int64_t connectStart = now;
  const int64_t stamped = now + 8 * platform::kTicksPerMs;
  engine->OnSocketCreate(960);
  engine->OnConnect(960, Ip("192.0.2.95"), 80);
  Advance(158);
  engine->OnConnected(960);
  CWinInetRequest* first = nullptr;
  {
    platform::ScopedEventTime pin(stamped);
    first = Open(70, "192.0.2.95", "/first");
  }
  Advance(1);
  Send(960, "/first");
  Receive(960);
  Reported(70, "192.0.2.95");
  Complete(70);
  engine->ProcessResults();
  EXPECT_EQ(engine->counts.connections, 1);
  EXPECT_EQ(first->connectStart, connectStart);
  EXPECT_EQ(first->connectMs, 158);
}

TEST_F(RequestTrackerTest, DiscardedRequestCarriesItsDnsTimeToTheNextConnect) {
  struct Case {
    int64_t discardedDnsMs;  // 0: the discarded request had no DNS time
    int32_t nextDnsMs;
  };
  for (const Case& c : {Case{35, 35}, Case{0, -1}}) {
    const RequestHandle first = c.discardedDnsMs ? 60 : 70;
    CWinInetRequest* discarded = Open(first, "download.test");
    if (c.discardedDnsMs) {
      Resolving(first, "download.test");
      Advance(c.discardedDnsMs);
      Status(first, RequestStep::kNameResolved);
    }
    Status(first, RequestStep::kSendingRequest);
    EXPECT_TRUE(discarded->basePage);
    engine->DiscardLastRequest();
    EXPECT_EQ(Requests().size(), 0u);
    EXPECT_EQ(engine->requestsByHandle.at(first), discarded) << "still alive for its handle";
    EXPECT_FALSE(engine->firstRequestSeen);

    CWinInetRequest* next = Open(first + 1, "download.test");
    Advance(4);
    Status(first + 1, RequestStep::kConnectingToServer);
    EXPECT_EQ(next->dnsMs, c.nextDnsMs);
    if (c.nextDnsMs > 0) {
      EXPECT_EQ(next->connectStart - next->dnsStart, c.nextDnsMs * platform::kTicksPerMs);
      EXPECT_EQ(next->start, next->dnsStart);
    } else {
      EXPECT_EQ(next->dnsStart, 0);
    }
    Status(first + 1, RequestStep::kSendingRequest);
    EXPECT_TRUE(next->basePage) << "the next request that sends is the base page";
    engine->OnInternetCloseHandle(first);
    engine->Reset();
    engine->active = true;
  }
}

TEST_F(RequestTrackerTest, TheMainDocumentIsTheBasePageEvenWhenAnotherRequestReachesTheNetworkFirst) {
  struct Case {
    const char* what;
    bool mainDocumentCloses;  // before sending, as a cache hit does
    bool redirected;
  };
  const Case cases[] = {
      {"main document sends after a stray request", false, false},
      {"main document redirected first", false, true},
      {"main document answered by the cache", true, false},
  };
  RequestHandle handle = 400;
  for (const Case& c : cases) {
    engine->Reset();
    engine->active = true;
    const RequestHandle main = ++handle;
    const RequestHandle stray = ++handle;
    Open(main, "www.example.test");
    engine->OnMainDocument(main);
    CWinInetRequest* other = Open(stray, "beacon.example.test", "/ping");
    Status(stray, RequestStep::kSendingRequest);
    if (c.mainDocumentCloses) {
      engine->OnInternetCloseHandle(main);
      CWinInetRequest* next = Open(++handle, "www.example.test", "/app.js");
      Status(handle, RequestStep::kSendingRequest);
      EXPECT_FALSE(other->basePage) << c.what;
      EXPECT_TRUE(next->basePage) << c.what << ": the first to reach the network after it";
      continue;
    }
    EXPECT_FALSE(other->basePage) << c.what;
    EXPECT_FALSE(engine->firstRequestSeen) << c.what;
    if (c.redirected) {
      // Redirected inside the browser, before any network step: the new request is it.
      Redirect(main, "https://www.example.test/");
      CWinInetRequest* late = Open(++handle, "cdn.example.test", "/font.woff");
      Status(handle, RequestStep::kSendingRequest);
      EXPECT_FALSE(late->basePage) << c.what;
      Status(main, RequestStep::kSendingRequest);
      EXPECT_TRUE(engine->requestsByHandle.at(main)->basePage) << c.what;
      EXPECT_EQ(engine->basePageRedirects, 0) << c.what;
    } else {
      Status(main, RequestStep::kSendingRequest);
      EXPECT_TRUE(Requests().front()->basePage) << c.what;
    }
  }
}

TEST_F(RequestTrackerTest, DiscardKeepsTheBasePageWhenAnOlderRequestSawTraffic) {
  Open(80, "www.example.test");
  Status(80, RequestStep::kSendingRequest);
  Open(81, "download.test");
  Status(81, RequestStep::kSendingRequest);
  engine->DiscardLastRequest();
  EXPECT_TRUE(engine->firstRequestSeen);
  EXPECT_EQ(Requests().size(), 1u);
}

// Encrypted and multiplexed connections never show a request line: their requests find
// their socket through the connection the browser names and the instants both sides stamp.
class ConnectionJoinTest : public RequestTrackerTest {
 protected:
  static constexpr uint16_t kTlsPort = 443;
  void Connect(int64_t socket, uint16_t port = kTlsPort) {
    engine->OnSocketCreate(socket);
    engine->OnConnect(socket, Ip("192.0.2.44"), port);
    engine->OnConnected(socket);
  }
  void Write(int64_t socket) {
    std::string record = "\x17\x03\x03\x00\x10";
    engine->OnSend(socket, record.size(), reinterpret_cast<uint8_t*>(record.data()));
    engine->OnRecv(socket, record.size(), reinterpret_cast<const uint8_t*>(record.data()));
  }
  // The browser's news of a request on `connectionId`, with its connect when it made one.
  void Reported(RequestHandle handle, uint64_t connectionId, int64_t connectStart = 0, int64_t connectEnd = 0,
                uint16_t port = kTlsPort) {
    net::NetworkPhases phases{.connecting = connectStart, .connected = connectEnd, .sending = now, .sent = now};
    phases.headersReceived = now;
    engine->OnResponse(
        handle,
        {.connection = net::ConnectionKey{Ip("192.0.2.44"), port, 0}, .connectionId = connectionId, .phases = phases});
    Complete(handle);
  }
};

TEST_F(ConnectionJoinTest, EveryRequestOfAMultiplexedConnectionGetsItsSocket) {
  // A pre-connect the page never uses, then the browser's own connection.
  Connect(700);
  Advance(2);
  const int64_t connectStart = now;
  Connect(701);
  Advance(3);
  const int64_t connectEnd = now;
  std::vector<CWinInetRequest*> requests;
  for (RequestHandle handle = 60; handle < 65; ++handle) {
    requests.push_back(Open(handle, "www.example.test:443", "/r" + std::to_string(handle), kFlagSecure));
  }
  // Its responses arrive in any order: the one that connected is not the first told of.
  for (RequestHandle handle : {63, 61, 60, 64, 62}) {
    Advance(1);
    Write(701);
    Reported(handle, 9, handle == 60 ? connectStart : 0, handle == 60 ? connectEnd : 0);
  }
  engine->ProcessResults();
  int32_t socketId = 0;
  for (const auto& event : engine->events) {
    if (event->type != kSocketConnectType) continue;
    const auto& connect = static_cast<const CSocketConnect&>(*event);
    if (connect.socket == 701) socketId = connect.socketId;
  }
  ASSERT_NE(socketId, 0);
  for (const CWinInetRequest* request : requests) {
    EXPECT_EQ(request->socketId, socketId) << request->object;
    EXPECT_EQ(request->PeerIpv4(), Ip("192.0.2.44")) << request->object;
  }
  EXPECT_NE(requests[0]->connectMs, -1) << "the connect stays on the request that made it";
  EXPECT_EQ(requests[1]->connectMs, -1);
  EXPECT_FALSE(LogHas("not joined"));
}

TEST_F(ConnectionJoinTest, AConnectionWithoutItsSocketIsLoggedOnceAndGetsNone) {
  Connect(710);
  Advance(5);
  // The browser connected after every socket the hook saw: none of them is its.
  for (RequestHandle handle : {70, 71, 72}) {
    Open(handle, "www.example.test:443", "/x" + std::to_string(handle), kFlagSecure);
    Reported(handle, 11, handle == 70 ? now : 0, handle == 70 ? now + 1000 : 0);
  }
  engine->ProcessResults();
  for (const CWinInetRequest* request : Requests()) EXPECT_EQ(request->socketId, 0) << request->object;
  EXPECT_TRUE(
      LogHas("3 requests on 1 connections not joined to a socket: no socket to the server connected while "
             "the browser did"))
      << log;
  const size_t first = log.find("not joined");
  EXPECT_EQ(log.find("not joined", first + 1), std::string::npos) << "once per page";
}

TEST_F(ConnectionJoinTest, TheHandshakeStartsWhenTheBrowserSaysUnlessTheSocketShowsOtherwise) {
  struct Case {
    const char* name;
    int64_t browserTlsStartMs;  // after the connect; -1: the browser gave none
    int32_t sslMs;
  };
  const Case cases[] = {
      {"the browser's stamp between the connect and the client hello", 1, 11},
      {"no stamp from the browser", -1, 10},
      {"the browser's stamp after the client hello left", 5, 10},
  };
  std::vector<std::pair<const Case*, CWinInetRequest*>> made;
  RequestHandle handle = 80;
  uint16_t port = 8443;
  for (const Case& c : cases) {
    const int64_t connectStart = now;
    Connect(900 + handle, port);
    Advance(2);
    Write(900 + handle);  // the client hello
    Advance(10);
    CWinInetRequest* request = Open(handle, "www.example.test:" + std::to_string(port), "/", kFlagSecure);
    const int64_t tlsStart = c.browserTlsStartMs < 0 ? 0 : connectStart + c.browserTlsStartMs * platform::kTicksPerMs;
    Reported(handle, handle, connectStart, tlsStart, port);
    made.emplace_back(&c, request);
    ++handle;
    ++port;
  }
  engine->ProcessResults();
  for (const auto& [c, request] : made) {
    EXPECT_NE(request->socketId, 0) << c->name;
    EXPECT_EQ(request->sslMs, c->sslMs) << c->name;
  }
}

}  // namespace
}  // namespace net_test
