// The network adapter driven by recorded protocol sequences into a real engine: the
// tracked requests' fields, interception, and messages that make no sense.
#include "browser/network_adapter.h"

#include <cmath>
#include <deque>
#include <fstream>
#include <map>

#include "base/header_text.h"
#include "net/wininet_events.h"
#include "tests/engine/engine_harness.h"
#include "tests/net/tracker_harness.h"

namespace {

using browser::Json;
using net_test::Ip;

// Session id that SetUp attaches the adapter to and that Emit uses by default, so events are this
// page's unless a test passes another id such as "worker-session".
constexpr const char* kPage = "page-session";
// Returned for Browser.getVersion; the settings test expects Network.setUserAgentOverride to carry
// this agent tagged with the engine's build number.
constexpr const char* kBrowserAgent = "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0";

// Replays events as the browser's reader thread would deliver them; replies to commands
// come after the event that caused them.
class ReplaySession : public browser::IDevToolsSession {
 public:
  // One command as the adapter sent it, kept in send order in commands so that Sent can pick out a
  // method and tests can check its params and target session.
  struct Command {
    std::string method;
    Json params;
    std::string sessionId;
  };

  // Logs the command, then builds a canned reply: Browser.getVersion answers with kBrowserAgent,
  // Network.getResponseBody looks the requestId up in bodies, and any other method gets an empty
  // object with no error. The reply is queued rather than called, so a body asked for while a
  // loadingFinished handler runs reaches the adapter only once that handler has returned and Emit
  // flushes.
  void SendCommand(const std::string& method, Json params, Reply reply, const std::string& sessionId) override {
    commands.push_back(Command{method, params, sessionId});
    Json result = Json::object();
    std::string error;
    if (method == "Browser.getVersion") {
      result = {{"userAgent", kBrowserAgent}};
    } else if (method == "Network.getResponseBody") {
      const std::string id = params.value("requestId", "");
      if (bodies.contains(id)) {
        result = bodies[id];
      } else {
        // An unknown id gets a null result plus the browser's error text, so the adapter sees a
        // failed body read for requests the fixture has no body for.
        result = nullptr;
        error = "No resource with given identifier found";
      }
    }
    // The lambda captures the reply, the result and the error by value, so the answer is fixed
    // when the command is sent; a later change to bodies only affects commands sent after it.
    pending.push_back([reply, result, error] { reply(result, error); });
  }

  // Several handlers may subscribe to one method; they are kept and later called in subscription
  // order.
  void OnEvent(const std::string& method, EventHandler handler) override {
    handlers[method].push_back(std::move(handler));
  }

  // Runs every handler for the method with the given session id, then flushes, so replies to
  // commands made while handling come after the event. A method nobody subscribed to adds an empty
  // entry and does nothing.
  void Emit(const std::string& method, const Json& params, const std::string& sessionId = kPage) {
    for (const EventHandler& handler : handlers[method]) handler(params, sessionId);
    Flush();
  }

  // Runs queued replies first in, first out. A reply that sends a new command queues another
  // reply, which this loop also runs, so it returns only when nothing is pending. Each reply is
  // moved out and popped before it is called, so pushes it makes do not disturb the element being
  // run.
  void Flush() {
    while (!pending.empty()) {
      auto reply = std::move(pending.front());
      pending.pop_front();
      reply();
    }
  }

  // The fixture's "bodies" replace the whole map (an empty object if absent), then each entry of
  // "events" is emitted on the page session, one flush per event.
  void Replay(const Json& fixture) {
    bodies = fixture.value("bodies", Json::object());
    for (const Json& event : fixture.at("events")) Emit(event.at("method"), event.at("params"));
  }

  // Returns copies of the matching commands in send order; tests count them, so clearing commands
  // resets what later calls see.
  std::vector<Command> Sent(const std::string& method) const {
    std::vector<Command> found;
    for (const Command& command : commands) {
      if (command.method == method) found.push_back(command);
    }
    return found;
  }

  // Whole command log since construction or the last clear().
  std::vector<Command> commands;
  // Keyed by requestId; each value is the getResponseBody result itself, e.g. {"body": ...,
  // "base64Encoded": true}.
  Json bodies = Json::object();
  // Public so a test can call a handler directly and skip Emit's flush, leaving replies pending.
  std::map<std::string, std::vector<EventHandler>> handlers;
  // Replies waiting for the next Flush.
  std::deque<std::function<void()>> pending;
};

// Converts a protocol time in seconds into engine ticks, rounded to the nearest tick, so
// expectations built from fixture times match what the adapter stored: Ticks(1000.1415) keeps the
// half millisecond instead of truncating it.
int64_t Ticks(double seconds) { return std::llround(seconds * platform::kTickFrequency); }

class NetworkAdapterTest : public engine_test::EngineTest {
 protected:
  // The engine is created and its page started before the adapter exists, and the assertion
  // ensures it is active. Attach sends its setup commands (Network.enable among them), and the
  // flush delivers their replies so each test starts with nothing pending.
  void SetUp() override {
    EngineTest::SetUp();
    CreateEngine();
    StartPage();
    ASSERT_TRUE(engine->active);
    adapter = std::make_unique<browser::NetworkAdapter>(*engine);
    adapter->Attach(session, kPage);
    session.Flush();
  }

  // The main document of a page, answered with a text body.
  void LoadMainDocument(const std::string& id, double finished) {
    // A Document request whose loaderId equals its requestId, in frame F1; response timings are
    // milliseconds after requestTime 1000.9, and the finish time is a parameter so tests can check
    // the record's end.
    session.Emit("Network.requestWillBeSent", {{"requestId", id},
                                               {"loaderId", id},
                                               {"type", "Document"},
                                               {"frameId", "F1"},
                                               {"timestamp", 1000.8},
                                               {"request", {{"url", "http://www.example.test/"}, {"method", "GET"}}}});
    // Response without statusText or mimeType, with the headers end 90 ms after requestTime.
    session.Emit(
        "Network.responseReceived",
        {{"requestId", id},
         {"timestamp", 1001.0},
         {"response",
          {{"url", "http://www.example.test/"},
           {"status", 200},
           {"headers", {{"Content-Type", "text/html"}}},
           {"timing", {{"requestTime", 1000.9}, {"sendStart", 50}, {"sendEnd", 51}, {"receiveHeadersEnd", 90}}}}}});
    // Reports 80 encoded bytes at the caller's finish time; with a body available and bodies
    // fetched, this finish is what triggers getResponseBody.
    session.Emit("Network.loadingFinished", {{"requestId", id}, {"timestamp", finished}, {"encodedDataLength", 80}});
  }

  void TearDown() override {
    // The adapter, built from *engine, is destroyed before the engine fixture tears down.
    adapter.reset();
    EngineTest::TearDown();
  }

  static Json Fixture(const std::string& name) {
    // Fixtures are JSON files in the directory named by LOADPROBE_ADAPTER_FIXTURES, each with an
    // "events" array of method/params pairs and an optional "bodies" map.
    std::ifstream file(std::string(LOADPROBE_ADAPTER_FIXTURES) + "/" + name);
    return Json::parse(file);
  }

  // Picks request records out of all engine events by their type tag, in the order the engine
  // recorded them; the static_cast relies on that tag.
  std::vector<CWinInetRequest*> Requests() {
    std::vector<CWinInetRequest*> found;
    for (const auto& event : engine->events) {
      if (event->type == kWinInetRequestType) found.push_back(static_cast<CWinInetRequest*>(event.get()));
    }
    return found;
  }

  CWinInetRequest* Only() {
    const auto requests = Requests();
    // Null unless exactly one request was recorded, so a single ASSERT_NE checks the count and
    // yields the record.
    return requests.size() == 1 ? requests.front() : nullptr;
  }

  // A whole plain request of one event each, for tests that build their own.
  void PlainRequest(const std::string& id, const std::string& url, const Json& headers = Json::object(),
                    const std::function<void()>& afterOpen = {}) {
    // Request at 1000.9 carrying the caller's headers; the response follows at 1000.95 with
    // sendStart 1 and receiveHeadersEnd 20 ms after requestTime, which gives a time to first byte
    // of 20 − 1 = 19 ms, and loadingFinished at 1000.96 with 50 bytes.
    session.Emit("Network.requestWillBeSent", {{"requestId", id},
                                               {"timestamp", 1000.9},
                                               {"request", {{"url", url}, {"method", "GET"}, {"headers", headers}}}});
    // Runs between the request and its response, for events such as Fetch.requestPaused that must
    // arrive after the network request was opened.
    if (afterOpen) afterOpen();
    session.Emit(
        "Network.responseReceived",
        {{"requestId", id},
         {"timestamp", 1000.95},
         {"response",
          {{"url", url},
           {"status", 200},
           {"statusText", "OK"},
           {"headers", {{"Content-Type", "text/plain"}}},
           {"mimeType", "text/plain"},
           {"encodedDataLength", 50},
           {"timing", {{"requestTime", 1000.9}, {"sendStart", 1}, {"sendEnd", 2}, {"receiveHeadersEnd", 20}}}}}});
    session.Emit("Network.loadingFinished", {{"requestId", id}, {"timestamp", 1000.96}, {"encodedDataLength", 50}});
  }

  // Declared before the adapter, so it is still alive while the adapter is reset in TearDown.
  ReplaySession session;
  std::unique_ptr<browser::NetworkAdapter> adapter;
};

TEST_F(NetworkAdapterTest, PlainPageTakesEveryTimeFromTheEventsThemselves) {
  // Every expected time below comes from the fixture's timestamps and timing offsets, converted
  // with Ticks.
  session.Replay(Fixture("plain_page.json"));
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  const CWinInetRequest& page = *requests[0];
  EXPECT_TRUE(page.basePage);
  EXPECT_EQ(page.scheme, "http:");
  EXPECT_EQ(page.host + page.object, "www.example.test/");
  EXPECT_EQ(page.verb, "GET");
  EXPECT_EQ(page.openTime, Ticks(1000.100));
  EXPECT_EQ(page.start, Ticks(1000.102));
  EXPECT_EQ(page.dnsStart, Ticks(1000.102));
  EXPECT_EQ(page.dnsMs, 14);
  EXPECT_EQ(page.connectMs, 25);
  // -1 marks a phase that did not happen; the page has no TLS setup.
  EXPECT_EQ(page.sslMs, -1);
  EXPECT_EQ(page.sendStart, Ticks(1000.1415));
  EXPECT_EQ(page.firstByte, Ticks(1000.203));
  EXPECT_EQ(page.ttfbMs, 61);
  EXPECT_EQ(page.end, Ticks(1000.215));
  EXPECT_EQ(page.closeTime, Ticks(1000.215));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.bytesIn, 165u);
  EXPECT_EQ(page.resolvedName, "www.example.test");
  EXPECT_EQ(page.PeerIpv4(), Ip("192.0.2.10"));
  const std::string sentHeaders = "GET / HTTP/1.1\r\nAccept: text/html\r\nUpgrade-Insecure-Requests: 1\r\n\r\n";
  EXPECT_EQ(page.requestHeaders, sentHeaders);
  // Bytes out are counted from the request header text the adapter rebuilt, so both assertions
  // move together if the header format changes.
  EXPECT_EQ(page.bytesOut, sentHeaders.size());
  EXPECT_EQ(page.responseHeaders,
            "HTTP/1.1 200 OK\r\nContent-Length: 45\r\nContent-Type: text/html; charset=utf-8\r\n\r\n");
  EXPECT_EQ(page.body, "<html><body><img src=logo.png></body></html>");
  EXPECT_EQ(engine->startTime, Ticks(1000.100)) << "the first request opened fixes the start";

  const CWinInetRequest& image = *requests[1];
  EXPECT_FALSE(image.basePage);
  EXPECT_EQ(image.object, "/logo.png");
  // The image shows -1 for lookup and connect: it opens no connection of its own.
  EXPECT_EQ(image.dnsMs, -1);
  EXPECT_EQ(image.connectMs, -1);
  EXPECT_EQ(image.start, Ticks(1000.2112));
  EXPECT_EQ(image.ttfbMs, 40);
  EXPECT_EQ(image.bytesIn, 110u) << "what the finish reports beyond the chunks counts too";
  EXPECT_EQ(image.end, Ticks(1000.270));
  EXPECT_EQ(image.body, std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(image.bodyLength, 8u);
  // Closing removes a record from requestsByHandle while openRequests keeps both.
  EXPECT_EQ(engine->openRequests.size(), 2u);
  EXPECT_TRUE(engine->requestsByHandle.empty()) << "both closed";
  // No setting asks for interception, so Fetch is never enabled.
  EXPECT_TRUE(session.Sent("Fetch.enable").empty());
}

TEST_F(NetworkAdapterTest, TheMainDocumentIsTheBasePageThoughAStrayRequestWasAnsweredFirst) {
  // With the main document followed, the base page is chosen by document type and loaderId, not by
  // which response arrives first.
  adapter->FollowMainDocument(std::make_shared<browser::MainDocument>());
  session.Emit("Network.requestWillBeSent", {{"requestId", "L1"},
                                             {"loaderId", "L1"},
                                             {"type", "Document"},
                                             {"frameId", "F1"},
                                             {"timestamp", 1000.8},
                                             {"request", {{"url", "http://www.example.test/"}, {"method", "GET"}}}});
  // A request of the page before, answered while the document is still on its way.
  PlainRequest("7.1", "http://beacon.example.test/ping");
  session.Emit(
      "Network.responseReceived",
      {{"requestId", "L1"},
       {"timestamp", 1001.0},
       {"response",
        {{"url", "http://www.example.test/"},
         {"status", 200},
         {"headers", {{"Content-Type", "text/plain"}}},
         {"timing", {{"requestTime", 1000.9}, {"sendStart", 50}, {"sendEnd", 51}, {"receiveHeadersEnd", 90}}}}}});
  session.Emit("Network.loadingFinished", {{"requestId", "L1"}, {"timestamp", 1001.1}, {"encodedDataLength", 80}});
  const auto requests = Requests();
  // L1 opened first, so it is the first record, ahead of the stray request.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]->host, "www.example.test");
  EXPECT_TRUE(requests[0]->basePage);
  EXPECT_FALSE(requests[1]->basePage);
}

// With nothing of the test reading them, only the main document's body is fetched: the
// page's own figures need it.
TEST_F(NetworkAdapterTest, WithoutReadersOnlyTheMainDocumentsBodyIsFetched) {
  adapter->FollowMainDocument(std::make_shared<browser::MainDocument>());
  // With body keeping off, the only getResponseBody sent is the main document's.
  adapter->KeepAllBodies(false);
  session.bodies["L1"] = {{"body", "<p>page</p>"}};
  session.bodies["s1"] = {{"body", "text"}};
  LoadMainDocument("L1", 1001.1);
  PlainRequest("s1", "http://www.example.test/a.txt");
  const auto fetched = session.Sent("Network.getResponseBody");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].params["requestId"], "L1");
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]->body, "<p>page</p>");
  EXPECT_TRUE(requests[1]->body.empty());
  // A request whose body is never fetched still gets its end time from loadingFinished.
  EXPECT_NE(requests[1]->end, 0) << "finished all the same";
}

// Reading bodies while the page loads competes with it for the browser: requests that end
// before the load event end on time, their bodies are read after it, and the page-done
// check can tell whether any is still on its way.
TEST_F(NetworkAdapterTest, BodiesOfRequestsEndedBeforeTheLoadAreReadAfterIt) {
  adapter->FollowMainDocument(std::make_shared<browser::MainDocument>());
  // Bodies of requests that end before the load are held; nothing is read while the page loads.
  adapter->HoldBodiesUntilLoaded();
  session.bodies["L1"] = {{"body", "<p>page</p>"}};
  session.bodies["s1"] = {{"body", "text"}};
  session.bodies["s2"] = {{"body", "later"}};
  LoadMainDocument("L1", 1001.1);
  PlainRequest("s1", "http://www.example.test/a.txt");
  EXPECT_TRUE(session.Sent("Network.getResponseBody").empty()) << "nothing read before the load";
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  // End times come from the loadingFinished events, not from when bodies arrive.
  EXPECT_EQ(requests[0]->end, Ticks(1001.1)) << "ended when the browser said so";
  EXPECT_EQ(requests[1]->end, Ticks(1000.96));
  EXPECT_TRUE(engine->requestsByHandle.empty()) << "both closed";
  EXPECT_TRUE(requests[0]->body.empty());
  // Holding again while bodies are held sends the held reads: two getResponseBody commands go out,
  // and the engine reports bodies owed until Flush delivers the replies.
  adapter->HoldBodiesUntilLoaded();  // the page navigates again within its measurement
  EXPECT_TRUE(engine->ResponseBodiesOwed()) << "held bodies are asked for, and are on their way";
  EXPECT_EQ(session.Sent("Network.getResponseBody").size(), 2u);
  session.Flush();
  EXPECT_FALSE(engine->ResponseBodiesOwed());
  EXPECT_EQ(requests[0]->body, "<p>page</p>");

  // Once the page has loaded, a body is read as its request ends; the check sees it owed
  // until it comes.
  adapter->PageLoaded();
  // After PageLoaded, s2 goes through the real handlers for its open and response.
  session.Emit("Network.requestWillBeSent",
               {{"requestId", "s2"},
                {"timestamp", 1002.0},
                {"request", {{"url", "http://www.example.test/b.txt"}, {"method", "GET"}}}});
  session.Emit(
      "Network.responseReceived",
      {{"requestId", "s2"},
       {"timestamp", 1002.1},
       {"response",
        {{"url", "http://www.example.test/b.txt"}, {"status", 200}, {"headers", {{"Content-Type", "text/plain"}}}}}});
  // Calling the handler directly bypasses Emit's flush, so the body read sent on finishing stays
  // pending and ResponseBodiesOwed can be seen true before Flush.
  ReplaySession::EventHandler finished = session.handlers["Network.loadingFinished"].front();
  finished({{"requestId", "s2"}, {"timestamp", 1002.2}, {"encodedDataLength", 20}}, kPage);
  EXPECT_EQ(session.Sent("Network.getResponseBody").size(), 3u);
  EXPECT_TRUE(engine->ResponseBodiesOwed());
  session.Flush();
  EXPECT_FALSE(engine->ResponseBodiesOwed());
  requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]->body, "text");
  EXPECT_EQ(requests[2]->body, "later");
  // bodyLength is the decoded body's length: "later" has 5 characters.
  EXPECT_EQ(requests[2]->bodyLength, 5u);

  // A body that comes after its page was reset finds no record and is dropped.
  adapter->HoldBodiesUntilLoaded();
  // s3 ends while bodies are held again, so its body read waits for PageLoaded.
  PlainRequest("s3", "http://www.example.test/c.txt");
  // Reset drops every record; setting active afterwards puts the engine back as SetUp left it.
  engine->Reset();
  engine->active = true;
  // The body is only registered now, and the read goes out at PageLoaded, so the reply carries
  // "stale" but finds no record to fill.
  session.bodies["s3"] = {{"body", "stale"}};
  adapter->PageLoaded();
  session.Flush();
  for (const CWinInetRequest* request : Requests()) EXPECT_NE(request->body, "stale");
}

TEST_F(NetworkAdapterTest, TlsHandshakeIsTimedFromTcpConnectedToSending) {
  // Expectations for this single HTTPS request follow from the fixture's timing offsets.
  session.Replay(Fixture("tls.json"));
  CWinInetRequest* request = Only();
  ASSERT_NE(request, nullptr);
  EXPECT_TRUE(request->secure);
  EXPECT_EQ(request->scheme, "https:");
  EXPECT_EQ(request->object, "/app.js?v=2");
  EXPECT_EQ(request->dnsMs, 5);
  EXPECT_EQ(request->connectMs, 20);
  EXPECT_EQ(request->sslMs, 45);
  EXPECT_EQ(request->ttfbMs, 60);
  EXPECT_EQ(request->bytesIn, 95u);
  EXPECT_EQ(request->PeerIpv4(), Ip("198.51.100.7"));
  // Protocol-cased HTTP/2 headers are kept as sent, and repeated set-cookie lines stay separate
  // lines.
  EXPECT_EQ(request->responseHeaders,
            "HTTP/2 200\r\ncontent-type: application/javascript\r\nset-cookie: a=1\r\nset-cookie: b=2\r\n\r\n");
  EXPECT_EQ(request->body, "var a = 1;");
  // Process must leave the durations the adapter already filled in unchanged.
  request->Process();
  EXPECT_EQ(request->sslMs, 45);
  EXPECT_EQ(request->connectMs, 20);
}

TEST_F(NetworkAdapterTest, RedirectOfTheBasePageMovesItToTheNewRecord) {
  // The redirect fixture yields two records: the redirected request and the one it led to.
  session.Replay(Fixture("redirect.json"));
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  const CWinInetRequest& moved = *requests[0];
  EXPECT_EQ(moved.status, 301);
  // The base page flag moves off the redirected record onto the new one, and basePageRedirects
  // counts the move.
  EXPECT_FALSE(moved.basePage);
  EXPECT_EQ(moved.ttfbMs, 45);
  EXPECT_EQ(moved.end, Ticks(1000.180));
  EXPECT_EQ(moved.closeTime, Ticks(1000.180));
  EXPECT_EQ(moved.bytesIn, 150u);
  EXPECT_NE(moved.responseHeaders.find("Location: https://www.example.test/home\r\n"), std::string::npos);

  const CWinInetRequest& home = *requests[1];
  EXPECT_TRUE(home.basePage);
  EXPECT_EQ(engine->basePageRedirects, 1);
  EXPECT_EQ(home.scheme, "https:");
  EXPECT_EQ(home.host, "www.example.test");
  EXPECT_EQ(home.object, "/home");
  // The new record starts at the redirect's time, the same tick at which the old record ended and
  // closed.
  EXPECT_EQ(home.start, Ticks(1000.180)) << "a redirect's record starts when it is made";
  EXPECT_EQ(home.dnsMs, 4);
  EXPECT_EQ(home.connectMs, 16);
  EXPECT_EQ(home.sslMs, 30);
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.bytesIn, 111u);
  EXPECT_EQ(home.end, Ticks(1000.320));
  EXPECT_EQ(home.PeerIpv4(), Ip("192.0.2.2"));
  EXPECT_EQ(home.requestHeaders, "GET /home HTTP/1.1\r\nAccept: text/html\r\n\r\n");
  EXPECT_EQ(home.body, "<p>home</p>");
}

TEST_F(NetworkAdapterTest, CacheHitsAreReadsWithoutStatus) {
  struct Case {
    const char* name;
    bool servedFromCacheEvent;  // otherwise the response says fromDiskCache
  };
  // Two variants of one fixture, each replayed on a freshly reset engine so Only sees just that
  // case's record.
  for (const Case& c : {Case{"memory", true}, Case{"disk", false}}) {
    Json fixture = Fixture("cache_hit.json");
    auto& events = fixture["events"];
    if (!c.servedFromCacheEvent) {
      // Removing the requestServedFromCache event (index 1) moves the response from index 2 to
      // index 1, which is then marked fromDiskCache so the response alone reports the hit.
      events.erase(events.begin() + 1);
      events[1]["params"]["response"]["fromDiskCache"] = true;
    }
    engine->Reset();
    engine->active = true;
    session.Replay(fixture);
    CWinInetRequest* request = Only();
    ASSERT_NE(request, nullptr) << c.name;
    EXPECT_TRUE(request->activitySeen) << c.name;
    // A cache read has a status of 200 but none seen on the wire; its headers go to
    // cachedResponseHeaders, and the network phases stay at zero.
    EXPECT_FALSE(request->statusSeen) << c.name;
    EXPECT_EQ(request->status, 200) << c.name;
    EXPECT_TRUE(request->responseHeaders.empty()) << c.name;
    EXPECT_EQ(request->cachedResponseHeaders, "HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\n\r\n")
        << c.name;
    EXPECT_EQ(request->requestHeaders, "GET /app.js HTTP/1.1\r\nAccept: */*\r\n\r\n") << c.name;
    EXPECT_EQ(request->dnsStart, 0) << c.name;
    EXPECT_EQ(request->sendStart, 0) << c.name;
    EXPECT_EQ(request->firstByte, 0) << c.name;
    EXPECT_EQ(request->end, Ticks(1000.403)) << "every read moves the end: " << c.name;
    EXPECT_EQ(request->closeTime, Ticks(1000.403)) << c.name;
    EXPECT_EQ(request->body, "var a = 1;\n") << c.name;
  }
}

TEST_F(NetworkAdapterTest, FailedLookupReportsTheNetworkErrorCode) {
  // The lookup fails without a response, so the record holds an error code in place of an HTTP
  // status.
  session.Replay(Fixture("failed.json"));
  CWinInetRequest* request = Only();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->status, 12007);
  EXPECT_EQ(request->start, Ticks(1000.500));
  EXPECT_EQ(request->end, Ticks(1000.530));
  // Total time is end minus start: 1000.530 − 1000.500 s = 30 ms.
  EXPECT_EQ(request->totalMs, 30);
  EXPECT_EQ(request->closeTime, Ticks(1000.530));
  EXPECT_EQ(request->resolvedName, "missing.example.test");
  EXPECT_TRUE(request->responseHeaders.empty());
  EXPECT_TRUE(engine->requestsByHandle.empty());
}

TEST_F(NetworkAdapterTest, NotFoundKeepsItsStatusAndBodyInTheRequestRecord) {
  // A 404 is kept as a normal response with its body; Process must not change the status.
  session.Replay(Fixture("not_found.json"));
  CWinInetRequest* request = Only();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->status, 404);
  EXPECT_EQ(request->body, "Not here");
  EXPECT_EQ(request->bytesIn, 88u);
  EXPECT_EQ(request->ttfbMs, 50);
  request->Process();
  EXPECT_EQ(request->status, 404);

  // Records are only written when writeRequests is set.
  engine->writeRequests = true;
  const std::string records = engine->FormatRequestRecords(false);
  std::vector<std::string> fields;
  // Only the first line is checked, split on tabs; the field positions asserted below are those of
  // this record format.
  ForEachPiece(std::string_view(records).substr(0, records.find('\n')), '\t',
               [&](std::string_view field) { fields.emplace_back(field); });
  ASSERT_GT(fields.size(), 12u) << records;
  EXPECT_EQ(fields[4], "GET");
  EXPECT_EQ(fields[5], "www.example.test");
  EXPECT_EQ(fields[6], "/gone.css");
  EXPECT_EQ(fields[7], "404");
  EXPECT_EQ(fields[9], "50");
  EXPECT_EQ(fields[12], "88");
}

TEST_F(NetworkAdapterTest, InterceptionBlocksAndChangesHeadersWhateverTheOrderOfTheTwoEvents) {
  // setHeaders pairs a header line with a host pattern; the dots are escaped so they match only
  // literal dots.
  engine->networkSettings.blockList = {"ads.example.test"};
  engine->networkSettings.setHeaders = {{"X-Test: mine", "www\\.example\\.test"}};
  // The settings are applied and flushed before replay so interception is already on when paused
  // requests arrive.
  adapter->ApplySettingsForMeasurement();
  session.Flush();
  ASSERT_TRUE(adapter->InterceptionOn());
  const auto enable = session.Sent("Fetch.enable");
  ASSERT_EQ(enable.size(), 1u);
  EXPECT_EQ(enable[0].sessionId, kPage);
  // Interception is asked for at the request stage, on the page session.
  EXPECT_EQ(enable[0].params["patterns"][0]["requestStage"], "Request");

  session.Replay(Fixture("blocked.json"));
  const auto failed = session.Sent("Fetch.failRequest");
  ASSERT_EQ(failed.size(), 1u);
  // The blocked request fails as BlockedByClient and its URL is listed in blockedRequests.
  EXPECT_EQ(failed[0].params, (Json{{"requestId", "interception-1"}, {"errorReason", "BlockedByClient"}}));
  EXPECT_EQ(engine->blockedRequests, std::vector<std::string>{"http://ads.example.test/banner.js"});

  const auto continued = session.Sent("Fetch.continueRequest");
  ASSERT_EQ(continued.size(), 2u);
  EXPECT_EQ(continued[0].params["requestId"], "interception-2");
  // The set header is appended after the request's own Accept header, in the name/value list the
  // Fetch domain takes.
  EXPECT_EQ(continued[0].params["headers"],
            (Json{{{"name", "Accept"}, {"value", "text/css"}}, {{"name", "X-Test"}, {"value", "mine"}}}));
  // A request matching no rule continues with its id only, no headers or url.
  EXPECT_EQ(continued[1].params, (Json{{"requestId", "interception-3"}})) << "nothing to change";

  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u) << "the blocked request has no record";
  EXPECT_EQ(requests[0]->object, "/style.css");
  EXPECT_EQ(requests[1]->host, "static.example.test");
}

TEST_F(NetworkAdapterTest, InterceptionIsOnOnlyWhileASettingNeedsIt) {
  // Network.enable was sent once by Attach, on the page session, with a resource buffer of at
  // least 10 MiB.
  const auto& network = session.Sent("Network.enable");
  ASSERT_EQ(network.size(), 1u);
  EXPECT_EQ(network[0].sessionId, kPage);
  EXPECT_GE(network[0].params["maxResourceBufferSize"].get<int64_t>(), 10 * 1024 * 1024);

  struct Case {
    const char* setting;
    std::function<void(CWinInetEvents&)> set;
    bool intercept;
  };
  // Each case sets one setting and says whether it alone needs interception; ignoreSSL and a
  // basicAuth without a colon do not.
  const Case cases[] = {
      {"none", [](CWinInetEvents&) {}, false},
      {"ignoreSSL", [](CWinInetEvents& e) { e.networkSettings.ignoreSSL = true; }, false},
      {"blockList", [](CWinInetEvents& e) { e.networkSettings.blockList = {"x"}; }, true},
      {"blockads", [](CWinInetEvents& e) { e.networkSettings.blockads = true; }, true},
      {"addHeader",
       [](CWinInetEvents& e) {
         e.networkSettings.addHeaders = {{"A: 1", ""}};
       },
       true},
      {"setHeader",
       [](CWinInetEvents& e) {
         e.networkSettings.setHeaders = {{"A: 1", ""}};
       },
       true},
      {"overrideHost",
       [](CWinInetEvents& e) {
         e.networkSettings.hostOverrides = {{"a", "b"}};
       },
       true},
      {"overrideHostUrl",
       [](CWinInetEvents& e) {
         e.networkSettings.hostUrlOverrides = {{"a", "b"}};
       },
       true},
      {"basicAuth", [](CWinInetEvents& e) { e.networkSettings.basicAuth = "u:p"; }, true},
      {"basicAuth without password", [](CWinInetEvents& e) { e.networkSettings.basicAuth = "u"; }, false},
      {"script basicAuth", [](CWinInetEvents& e) { e.networkSettings.scriptBasicAuth = "u:p"; }, true},
  };
  // Every setting is cleared and applied first so each case starts with interception off, and the
  // command log is cleared so only the case's own commands are counted.
  for (const Case& c : cases) {
    engine->networkSettings.blockList.clear();
    engine->networkSettings.blockads = false;
    engine->networkSettings.addHeaders.clear();
    engine->networkSettings.setHeaders.clear();
    engine->networkSettings.hostOverrides.clear();
    engine->networkSettings.hostUrlOverrides.clear();
    engine->networkSettings.basicAuth.clear();
    engine->networkSettings.scriptBasicAuth.clear();
    engine->networkSettings.ignoreSSL = false;
    adapter->ApplySettingsForMeasurement();
    ASSERT_FALSE(adapter->InterceptionOn());
    session.commands.clear();
    c.set(*engine);
    adapter->ApplySettingsForMeasurement();
    session.Flush();
    EXPECT_EQ(adapter->InterceptionOn(), c.intercept) << c.setting;
    EXPECT_EQ(session.Sent("Fetch.enable").size(), c.intercept ? 1u : 0u) << c.setting;
    // Each apply sends the certificate setting and the user agent override exactly once, whatever
    // else changed.
    const auto certificates = session.Sent("Security.setIgnoreCertificateErrors");
    ASSERT_EQ(certificates.size(), 1u) << c.setting;
    EXPECT_EQ(certificates[0].params["ignore"], engine->networkSettings.ignoreSSL) << c.setting;
    const auto agent = session.Sent("Network.setUserAgentOverride");
    ASSERT_EQ(agent.size(), 1u) << c.setting;
    EXPECT_EQ(agent[0].params["userAgent"], TagAgent(kBrowserAgent, UserAgentTag(engine->buildNumber)));
  }
  engine->networkSettings.blockList.clear();
  session.commands.clear();
  adapter->ApplySettingsForMeasurement();
  EXPECT_EQ(session.Sent("Fetch.disable").size(), 0u) << "already off";

  // Without interception no request waits: nothing is sent about requests at all.
  session.commands.clear();
  // Only body reads may be sent during the replay: no request waits to be continued.
  session.Replay(Fixture("plain_page.json"));
  for (const auto& command : session.commands) EXPECT_EQ(command.method, "Network.getResponseBody");
}

TEST_F(NetworkAdapterTest, BasicAuthGoesOnTheWireButNotIntoRecordsOrTheLog) {
  // The secret strings below must not appear anywhere in the log.
  engine->networkSettings.basicAuth = "user:s3cret";
  adapter->ApplySettingsForMeasurement();
  const Json request = {
      {"url", "http://www.example.test/private"}, {"method", "GET"}, {"headers", {{"Accept", "*/*"}}}};
  // The paused event arrives before the network request it belongs to.
  session.Emit("Fetch.requestPaused", {{"requestId", "f-1"}, {"networkId", "9.1"}, {"request", request}});
  PlainRequest("9.1", "http://www.example.test/private", {{"Accept", "*/*"}});
  const auto continued = session.Sent("Fetch.continueRequest");
  ASSERT_EQ(continued.size(), 1u);
  // The Authorization header is added after the request's own headers, with the encoded
  // credentials on the wire.
  EXPECT_EQ(continued[0].params["headers"], (Json{{{"name", "Accept"}, {"value", "*/*"}},
                                                  {{"name", "Authorization"}, {"value", "Basic dXNlcjpzM2NyZXQ="}}}));
  CWinInetRequest* record = Only();
  ASSERT_NE(record, nullptr);
  // The record keeps the header's name and scheme but masks its value.
  EXPECT_EQ(record->requestHeaders, "GET /private HTTP/1.1\r\nAccept: */*\r\nAuthorization: Basic ********\r\n\r\n");
  for (const char* secret : {"s3cret", "dXNlcjpzM2NyZXQ"}) EXPECT_FALSE(LogHas(secret)) << secret;
}

TEST_F(NetworkAdapterTest, PausedRequestsNeverCarryAHostHeaderTheBrowserWouldRefuse) {
  // The Host rewrite is done on the wire; the browser refuses a Host header here and
  // would leave the request paused.
  engine->networkSettings.hostOverrides = {{"www.example.test", "replaced.test"}};
  // A setHeaders rule forces a header list onto continueRequest, so the test can check that Host
  // is left out of it.
  engine->networkSettings.setHeaders = {{"X-Probe: 1", ""}};
  adapter->ApplySettingsForMeasurement();
  const Json request = {{"url", "http://www.example.test/"}, {"method", "GET"}, {"headers", {{"Accept", "*/*"}}}};
  session.Emit("Fetch.requestPaused", {{"requestId", "f-3"}, {"networkId", "11.1"}, {"request", request}});
  PlainRequest("11.1", "http://www.example.test/", {{"Accept", "*/*"}});
  const auto continued = session.Sent("Fetch.continueRequest");
  ASSERT_EQ(continued.size(), 1u);
  const Json& headers = continued[0].params["headers"];
  ASSERT_TRUE(headers.is_array());
  // No Host entry is allowed, while the set header must still be present.
  for (const Json& header : headers) EXPECT_NE(header["name"], "Host") << headers.dump();
  EXPECT_NE(headers.dump().find("X-Probe"), std::string::npos) << headers.dump();
}

TEST_F(NetworkAdapterTest, HostUrlOverrideSendsTheRequestToTheOtherServer) {
  // Requests to the host are rewritten to go through the other server.
  engine->networkSettings.hostUrlOverrides = {{"www.example.test", "proxy.test"}};
  adapter->ApplySettingsForMeasurement();
  // The paused event is emitted after requestWillBeSent, so the record already exists when the URL
  // is rewritten.
  PlainRequest("10.1", "http://www.example.test/a?b=1", Json::object(), [&] {
    session.Emit(
        "Fetch.requestPaused",
        {{"requestId", "f-2"}, {"networkId", "10.1"}, {"request", {{"url", "http://www.example.test/a?b=1"}}}});
  });
  const auto continued = session.Sent("Fetch.continueRequest");
  ASSERT_EQ(continued.size(), 1u);
  EXPECT_EQ(continued[0].params["url"], "http://proxy.test/www.example.test/a?b=1");
  CWinInetRequest* record = Only();
  ASSERT_NE(record, nullptr);
  // The record is moved to the override host as well.
  EXPECT_EQ(record->host, "proxy.test");
}

TEST_F(NetworkAdapterTest, MalformedEventsNeverCrashAndLeaveTheAdapterWorking) {
  // A block list that matches nothing turns interception on, so the Fetch.requestPaused cases are
  // handled.
  engine->networkSettings.blockList = {"never"};
  adapter->ApplySettingsForMeasurement();
  struct Case {
    const char* method;
    Json params;
  };
  // Timing with absurd, negative and wrongly typed values, used both in a redirect and in a
  // response.
  const Json weirdTiming = {{"requestTime", 1e300}, {"dnsStart", "x"}, {"sendStart", -7}, {"receiveHeadersEnd", 1e30}};
  // Cases cover null and array params, ids of the wrong type, requests that are text, URLs that
  // cannot be parsed, unknown ids, out-of-range numbers and a header value carrying a line break.
  const Case cases[] = {
      {"Network.requestWillBeSent", nullptr},
      {"Network.requestWillBeSent", Json::array({1, 2})},
      {"Network.requestWillBeSent", {{"requestId", 5}}},
      {"Network.requestWillBeSent", {{"requestId", "m1"}, {"request", "text"}}},
      {"Network.requestWillBeSent", {{"requestId", "m2"}, {"request", {{"url", "nonsense"}, {"method", "GET"}}}}},
      {"Network.requestWillBeSent",
       {{"requestId", "m3"},
        {"timestamp", "soon"},
        {"request",
         {{"url", "http://a.test/"},
          {"method", "GET"},
          {"headers", {{"A", 5}, {"B", {1}}, {"C", "x\r\nInjected: 1"}}}}}}},
      {"Network.requestWillBeSent",
       {{"requestId", "m3"},
        {"timestamp", -4},
        {"redirectResponse", {{"timing", weirdTiming}}},
        {"request", {{"url", 7}}}}},
      {"Network.requestWillBeSent",
       {{"requestId", "m9"},
        {"redirectResponse", {{"status", "ok"}}},
        {"request", {{"url", "http://b.test/"}, {"method", "GET"}}}}},
      {"Network.responseReceived",
       {{"requestId", "m3"},
        {"response",
         {{"timing", weirdTiming},
          {"status", 1e12},
          {"encodedDataLength", -1},
          {"remoteIPAddress", "::1"},
          {"remotePort", 1e9},
          {"connectionId", -3}}}}},
      {"Network.responseReceived",
       {{"requestId", "m3"},
        {"response", {{"headers", "none"}, {"connectionId", "c7"}, {"timing", {{"requestTime", 1000.9}}}}}}},
      {"Network.responseReceived", {{"requestId", "m3"}, {"response", {{"connectionId", 1e300}}}}},
      {"Network.responseReceived", {{"requestId", "unknown"}, {"response", Json::object()}}},
      {"Network.responseReceivedExtraInfo", {{"requestId", "m3"}, {"headers", Json::array()}}},
      {"Network.requestWillBeSentExtraInfo", {{"headers", {{"a", "b"}}}}},
      {"Network.requestServedFromCache", Json::object()},
      {"Network.dataReceived", {{"requestId", "m3"}, {"dataLength", 1e12}, {"encodedDataLength", "many"}}},
      {"Network.dataReceived", {{"requestId", "m3"}, {"dataLength", -3}}},
      {"Network.loadingFailed", {{"requestId", "unknown"}}},
      {"Fetch.requestPaused", {{"networkId", "m4"}}},
      {"Fetch.requestPaused", {{"requestId", "f-x"}, {"networkId", 3}}},
      {"Fetch.requestPaused", {{"requestId", "f-y"}, {"networkId", "m5"}, {"request", nullptr}}},
      {"Network.loadingFinished", {{"requestId", "m3"}, {"timestamp", 1e308}, {"encodedDataLength", 1e300}}},
  };
  // The body read for m3 claims base64 but is not valid base64.
  session.bodies["m3"] = {{"body", "!!not base64!!"}, {"base64Encoded", true}};
  for (const Case& c : cases) session.Emit(c.method, c.params);
  // Events of another target are not this page's.
  session.Emit("Network.requestWillBeSent",
               {{"requestId", "w1"}, {"request", {{"url", "http://worker.test/"}, {"method", "GET"}}}},
               "worker-session");

  const auto continued = session.Sent("Fetch.continueRequest");
  // Of all the paused events, only the one without a networkId is continued.
  EXPECT_EQ(continued.size(), 1u) << "the paused request without a network id goes on at once";
  for (CWinInetRequest* request : Requests()) {
    // A line break inside a header value must not start a new header line in the record.
    EXPECT_EQ(request->requestHeaders.find("\r\nInjected:"), std::string::npos);
    EXPECT_NE(request->host, "worker.test");
  }

  // After all of that, an ordinary request is still recorded normally: status 200 and a time to
  // first byte of 20 − 1 = 19 ms.
  const size_t before = Requests().size();
  PlainRequest("ok", "http://www.example.test/after");
  ASSERT_EQ(Requests().size(), before + 1);
  EXPECT_EQ(Requests().back()->status, 200);
  EXPECT_EQ(Requests().back()->ttfbMs, 19);
}

TEST_F(NetworkAdapterTest, TheConnectionTheBrowserNamesGoesWithTheRequestExceptFromTheCache) {
  struct Case {
    const char* id;
    Json response;
    uint64_t connectionId;
  };
  const Json timing = {{"requestTime", 1000.9}, {"sendStart", 1}, {"sendEnd", 2}, {"receiveHeadersEnd", 20}};
  // A connection id the browser names is kept only for network responses; a response from the disk
  // cache gets 0 even when it names a connection.
  const Case cases[] = {
      {"net", {{"status", 200}, {"connectionId", 41}, {"remoteIPAddress", "127.0.0.1"}, {"timing", timing}}, 41},
      {"disk", {{"status", 200}, {"connectionId", 0}, {"fromDiskCache", true}}, 0},
      {"named-from-cache", {{"status", 200}, {"connectionId", 42}, {"fromDiskCache", true}}, 0},
  };
  for (const Case& c : cases) {
    const std::string url = std::string("http://www.example.test/") + c.id;
    session.Emit("Network.requestWillBeSent",
                 {{"requestId", c.id}, {"timestamp", 1000.9}, {"request", {{"url", url}, {"method", "GET"}}}});
    Json response = c.response;
    response["url"] = url;
    session.Emit("Network.responseReceived", {{"requestId", c.id}, {"timestamp", 1000.95}, {"response", response}});
    // No encodedDataLength is given here; only the connection id is checked.
    session.Emit("Network.loadingFinished", {{"requestId", c.id}, {"timestamp", 1000.96}});
    ASSERT_FALSE(Requests().empty());
    EXPECT_EQ(Requests().back()->connectionId, c.connectionId) << c.id;
  }
}

// The cache index as the adapter sees it: what it was told, and the URLs it wants changed.
class RecordingCache : public browser::IHttpCacheObserver {
 public:
  // Keeps each fetched URL with its response header lines and the time the adapter gave.
  void ResponseFetched(const std::string& url, std::string_view headers, int64_t responseTimeMs) override {
    fetched.push_back({url, std::string(headers), responseTimeMs});
  }
  void ServedFromCache(const std::string& url, int64_t) override { hits.push_back(url); }
  // URLs come from the keys of pending, so in sorted order.
  std::vector<std::string> PendingUrls() override {
    std::vector<std::string> urls;
    for (const auto& [url, lines] : pending) urls.push_back(url);
    return urls;
  }
  // An empty string for a URL the cache does not want changed.
  std::string PendingRequestHeaders(const std::string& url) override {
    const auto found = pending.find(url);
    return found == pending.end() ? std::string() : found->second;
  }
  // The handler is only set once the adapter registers through WatchCache, so tests call changed
  // after that.
  void OnPendingRequestsChanged(std::function<void()> handler) override { changed = std::move(handler); }

  struct Fetched {
    std::string url;
    std::string headers;
    int64_t timeMs;
  };
  std::vector<Fetched> fetched;
  std::vector<std::string> hits;
  std::map<std::string, std::string> pending;
  std::function<void()> changed;
};

// The adapter keeps the cache it watches until it goes, so the cache lives as long as the fixture.
class NetworkAdapterCacheTest : public NetworkAdapterTest {
 protected:
  RecordingCache cache;
};

TEST_F(NetworkAdapterCacheTest, CacheIsToldWhatWasFetchedAndServedFromIt) {
  // Watching a cache with nothing pending changes no request, so Fetch stays off.
  adapter->WatchCache(cache);
  session.Flush();
  EXPECT_TRUE(session.Sent("Fetch.enable").empty()) << "nothing to change: no request waits";
  PlainRequest("1.1", "http://www.example.test/fetched.txt");
  ASSERT_EQ(cache.fetched.size(), 1u);
  EXPECT_EQ(cache.fetched[0].url, "http://www.example.test/fetched.txt");
  EXPECT_EQ(cache.fetched[0].headers, "Content-Type: text/plain\r\n");
  // The time is checked only for size: milliseconds of wall-clock time, not engine ticks.
  EXPECT_GT(cache.fetched[0].timeMs, 1600000000000) << "a wall-clock time";
  engine->Reset();
  engine->active = true;
  // Replaying a hit must not add to fetched.
  session.Replay(Fixture("cache_hit.json"));
  EXPECT_EQ(cache.fetched.size(), 1u);
  EXPECT_EQ(cache.hits, std::vector<std::string>(2, "http://www.example.test/app.js"))
      << "event and response both say so";
}

TEST_F(NetworkAdapterCacheTest, RequestsTheCacheWantsChangedAreInterceptedAndNoOthers) {
  adapter->WatchCache(cache);
  const std::string expired = "http://www.example.test/a*b.js?v=1";
  // The URL contains * and ?, which have to be escaped in a Fetch pattern.
  cache.pending = {{expired, "Cache-Control: max-age=0\r\n"}};
  // Calling the handler tells the adapter that the cache's pending URLs have changed.
  cache.changed();
  session.Flush();
  auto enable = session.Sent("Fetch.enable");
  ASSERT_EQ(enable.size(), 1u);
  // Fetch is enabled for that URL alone, with * and ? escaped: "a*b.js?v=1" becomes
  // "a\*b.js\?v=1".
  EXPECT_EQ(enable[0].params["patterns"],
            (Json{{{"urlPattern", "http://www.example.test/a\\*b.js\\?v=1"}, {"requestStage", "Request"}}}));
  // Interception for the cache alone is not reported as InterceptionOn.
  EXPECT_FALSE(adapter->InterceptionOn());

  session.Emit("Fetch.requestPaused", {{"requestId", "f-1"}, {"networkId", "2.1"}, {"request", {{"url", expired}}}});
  // The request's own Cache-Control value is replaced by the cache's.
  PlainRequest("2.1", expired, {{"Accept", "*/*"}, {"Cache-Control", "no-cache"}});
  auto continued = session.Sent("Fetch.continueRequest");
  ASSERT_EQ(continued.size(), 1u);
  EXPECT_EQ(continued[0].params["headers"],
            (Json{{{"name", "Accept"}, {"value", "*/*"}}, {{"name", "Cache-Control"}, {"value", "max-age=0"}}}));

  // A setting that needs every request takes over; without it the cache's URLs are back.
  session.commands.clear();
  // The block list needs every request, so the pattern becomes "*".
  engine->networkSettings.blockList = {"ads.example.test"};
  adapter->ApplySettingsForMeasurement();
  enable = session.Sent("Fetch.enable");
  ASSERT_EQ(enable.size(), 1u);
  EXPECT_EQ(enable[0].params["patterns"][0]["urlPattern"], "*");
  engine->networkSettings.blockList.clear();
  // Without the block list, Fetch is enabled again with the cache's single pattern.
  adapter->ApplySettingsForMeasurement();
  enable = session.Sent("Fetch.enable");
  ASSERT_EQ(enable.size(), 2u);
  EXPECT_EQ(enable[1].params["patterns"].size(), 1u);

  // Nothing left to change: interception goes off at the next measurement.
  cache.pending.clear();
  // With nothing pending and no setting needing it, one Fetch.disable is sent; applying again
  // sends none.
  adapter->ApplySettingsForMeasurement();
  EXPECT_EQ(session.Sent("Fetch.disable").size(), 1u);
  adapter->ApplySettingsForMeasurement();
  EXPECT_EQ(session.Sent("Fetch.disable").size(), 1u) << "already off";
}

}  // namespace
