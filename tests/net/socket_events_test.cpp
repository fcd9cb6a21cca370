// Sockets: connects and their times, requests and captures, ignored sockets, client
// ports, and the Host rewrite of plain-HTTP heads on the wire.
#include <cstring>

#include "net/socket_events.h"
#include "tests/net/tracker_harness.h"

namespace net_test {
namespace {

// Holds the Host overrides, the head as sent, and the head expected afterwards.
struct RewriteCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> overrides;
  std::string head;
  std::string expected;  // empty: left alone
};

// From the cases: the rewritten head always keeps the old length. The old Host moves to an x-Host
// line and some headers are dropped or shortened. The gap is filled by an "x: " line of x's. A
// head is left alone when it is one or four bytes short, when its Host already equals the
// replacement, when it is incomplete, when it is an OPTIONS request, or when no pair applies. The
// first applying pair wins, a later x-Host is dropped, and a body is copied unchanged.
TEST(HostRewriteTest, RewritesToTheExactOldLengthOrLeavesTheHeadAlone) {
  const RewriteCase cases[] = {
      {"longer head shortened and padded",
       {{"*", "new.test"}},
       "GET /a HTTP/1.1\r\nHost: old.test\r\nAccept: text/html, application/xhtml+xml\r\n"
       "Accept-Language: en-US,en;q=0.9\r\nReferer: http://old.test/\r\n\r\n",
       "GET /a HTTP/1.1\r\nHost: new.test\r\nx-Host: old.test\r\nAccept: */*\r\n"
       "x: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\n\r\n"},
      {"host already the replacement", {{"*", "new.test"}}, "GET / HTTP/1.1\r\nHost: NEW.test\r\n\r\n", ""},
      {"pattern of another host",
       {{"other.test", "new.test"}},
       "GET / HTTP/1.1\r\nHost: old.test\r\nReferer: http://old.test/long/enough/path\r\n\r\n",
       ""},
      {"first applying pair wins",
       {{"nope.test", "x.test"}, {"OLD.test", "n.test"}, {"*", "z.test"}},
       "GET / HTTP/1.1\r\nHost: old.test\r\nReferer: http://old.test/a/long/enough/path\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: n.test\r\nx-Host: old.test\r\nx: xxxxxxxxxxxxxxxxxxxxxxxx\r\n\r\n"},
      {"one byte short", {{"*", "b"}}, "GET / HTTP/1.1\r\nHost: aaaaaaaaaa\r\nReferer: RR\r\n\r\n", ""},
      {"four bytes short", {{"*", "b"}}, "GET / HTTP/1.1\r\nHost: aaaaaaaaaa\r\nReferer: RRRRR\r\n\r\n", ""},
      {"five bytes short: smallest pad",
       {{"*", "b"}},
       "GET / HTTP/1.1\r\nHost: aaaaaaaaaa\r\nReferer: RRRRRR\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: b\r\nx-Host: aaaaaaaaaa\r\nx: x\r\n\r\n"},
      {"x-Host kept once, later ones dropped",
       {{"aaaa.test", "bbbb.test"}},
       "GET / HTTP/1.1\r\nx-Host: first\r\nHost: aaaa.test\r\nx-Host: second\r\n\r\n",
       "GET / HTTP/1.1\r\nx-Host: first\r\nHost: bbbb.test\r\nx: xxxxxxxxxxx\r\n\r\n"},
      {"old agent and encoding shortened",
       {{"*", "b.test"}},
       "GET / HTTP/1.1\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1; Trident/4.0)\r\n"
       "Accept-Encoding: gzip, deflate\r\nHost: a.test\r\n\r\n",
       "GET / HTTP/1.1\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 8.0;)\r\nAccept-Encoding: gzip\r\n"
       "Host: b.test\r\nx-Host: a.test\r\nx: xxxxxxxxxxxxxxxx\r\n\r\n"},
      {"post body kept byte for byte",
       {{"a.test", "bb.test"}},
       "POST /f HTTP/1.1\r\nHost: a.test\r\nReferer: http://a.test/form\r\nContent-Length: 7\r\n\r\n\r\nx\0\ny\r\n",
       "POST /f HTTP/1.1\r\nHost: bb.test\r\nx-Host: a.test\r\nContent-Length: 7\r\nx: xxxxxxx\r\n\r\n\r\nx\0\ny\r\n"},
      {"head not complete in this send",
       {{"*", "b.test"}},
       "GET / HTTP/1.1\r\nHost: a.test\r\nReferer: http://a.test/some/long/path\r\n",
       ""},
      {"not a request head", {{"*", "b.test"}}, "OPTIONS / HTTP/1.1\r\nHost: a.test\r\n\r\n", ""},
      {"no override configured",
       {},
       "GET / HTTP/1.1\r\nHost: a.test\r\nReferer: http://a.test/long/path/here\r\n\r\n",
       ""},
      {"too short to look at", {{"*", "b"}}, "GET ", ""},
      {"binary after the verb", {{"*", "b"}}, std::string("GET \0\r\n\r\n\xff:\xfe\r\n\r\n", 14), ""},
      {"host line without value",
       {{"*", "b.test"}},
       "GET / HTTP/1.1\r\nHost:\r\nReferer: http://x/yyyyyyyyyyyyyyyyyyyyy\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: b.test\r\nx-Host:\r\nx: xxxxxxxxxxxxxxxxxxxx\r\n\r\n"},
  };
  for (const RewriteCase& c : cases) {
    std::string buffer = c.head;
    // Guard bytes past the end catch any write beyond the given length.
    buffer += "GUARD";
    // Only the head's own length is passed, so the guard bytes must come back untouched.
    const bool changed = RewriteRequestHost(c.overrides, reinterpret_cast<uint8_t*>(buffer.data()), c.head.size());
    EXPECT_EQ(buffer.substr(c.head.size()), "GUARD") << c.name;
    // The guard is cut off before the head is compared with its expected text.
    buffer.resize(c.head.size());
    if (c.expected.empty()) {
      EXPECT_FALSE(changed) << c.name;
      EXPECT_EQ(buffer, c.head) << c.name;
    } else {
      EXPECT_TRUE(changed) << c.name;
      EXPECT_EQ(buffer, c.expected) << c.name;
      // This checks the case table itself: an expected text of a different length could never be
      // produced by a rewrite that keeps the length.
      EXPECT_EQ(c.expected.size(), c.head.size()) << "case text: " << c.name;
    }
  }
}

// Records keeps the engine events whose type field equals the given type and casts each one to T,
// so each type constant must match its class.
class SocketTrackerTest : public TrackerTest {
 protected:
  // The string is taken by value because OnSend gets a writable buffer that it may rewrite in
  // place.
  void Send(int64_t socket, std::string data) {
    engine->OnSend(socket, data.size(), reinterpret_cast<uint8_t*>(data.data()));
  }
  void Recv(int64_t socket, const std::string& data) {
    engine->OnRecv(socket, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
  }
  template <typename T>
  std::vector<T*> Records(int32_t type) {
    std::vector<T*> found;
    for (const auto& event : engine->events) {
      if (event->type == type) found.push_back(static_cast<T*>(event.get()));
    }
    return found;
  }
  std::vector<CSocketRequest*> SocketRequests() { return Records<CSocketRequest>(kSocketRequestType); }
  std::vector<CSocketConnect*> Connects() { return Records<CSocketConnect>(kSocketConnectType); }
};

// While inactive, nothing is recorded but socket events are held. TakeHeldSocketEvents(start)
// takes in socket 21's connect, which began at start, and its request. Socket 20 connected before
// start and is left out. Each taken event keeps the instant it happened: the connect ends 5 ms
// after start, and the request keeps its send and first-byte times.
TEST_F(SocketTrackerTest, ReportsThatOvertookTheStartOfTheirMeasurementAreTakenInAtTheirOwnInstants) {
  engine->active = false;
  // The previous page's socket, before the measurement's start.
  engine->OnSocketCreate(20);
  engine->OnConnect(20, Ip("192.0.2.40"), 80);
  Advance(5);
  engine->OnConnected(20);
  Advance(10);
  const int64_t start = now;
  // The next page's socket: reported before the browser's news of its navigation.
  engine->OnSocketCreate(21);
  engine->OnConnect(21, Ip("192.0.2.41"), 80);
  Advance(5);
  engine->OnConnected(21);
  std::string head = "GET / HTTP/1.1\r\nHost: www.example.test\r\n\r\n";
  engine->OnSend(21, head.size(), reinterpret_cast<uint8_t*>(head.data()));
  const int64_t sent = now;
  Advance(7);
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  engine->OnRecv(21, response.size(), reinterpret_cast<const uint8_t*>(response.data()));
  const int64_t received = now;
  EXPECT_TRUE(Connects().empty()) << "nothing is recorded outside a measurement";

  // Moving the clock 50 ms before taking the events in shows they keep their recorded instants,
  // not the moment of taking.
  Advance(50);
  engine->active = true;
  engine->TakeHeldSocketEvents(start);
  const auto connects = Connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]->socket, 21);
  EXPECT_EQ(connects[0]->start, start);
  EXPECT_EQ(connects[0]->end, start + 5 * platform::kTicksPerMs);
  const auto requests = SocketRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]->start, sent);
  EXPECT_EQ(requests[0]->firstByte, received);
  EXPECT_EQ(requests[0]->bytesOut, head.size());
  EXPECT_EQ(requests[0]->inData.status, 200);
  EXPECT_EQ(requests[0]->connect, connects[0]);
}

// A connect takes its host name from the lookup that returned its address, or else from
// hostByAddress; an unknown address gets an empty name. Socket ids count from 1 in connect order.
// The server round trip kept is the fastest connect time per address: 30 and 45 ms give 30.
TEST_F(SocketTrackerTest, ConnectTakesTheLookupsNameAndTheFastestTimePerServer) {
  std::string name = "www.example.test";
  CDnsLookup* lookup = nullptr;
  std::vector<uint32_t> none;
  engine->OnDnsLookupStart(name, lookup, none);
  uint32_t address = Ip("192.0.2.10");
  engine->OnDnsLookupAddress(lookup, address);
  engine->hostByAddress[Ip("192.0.2.20")] = "known.example.test";
  // This makes client ports predictable: 40000 plus the socket handle.
  engine->localPortOf = [](int64_t socket, uint16_t& port) {
    port = static_cast<uint16_t>(40000 + socket);
    return true;
  };

  struct Case {
    int64_t socket;
    const char* address;
    int64_t connectMs;
    const char* host;
  };
  const Case cases[] = {
      {7, "192.0.2.10", 30, "www.example.test"},
      {8, "192.0.2.10", 45, "www.example.test"},
      {9, "192.0.2.20", 12, "known.example.test"},
      {10, "192.0.2.30", 5, ""},
  };
  for (const Case& c : cases) {
    engine->OnSocketCreate(c.socket);
    engine->OnConnect(c.socket, Ip(c.address), 80);
    Advance(c.connectMs);
    engine->OnConnected(c.socket);
  }
  const auto connects = Connects();
  ASSERT_EQ(connects.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(connects[i]->hostName, cases[i].host);
    EXPECT_EQ(connects[i]->socketId, static_cast<int32_t>(i + 1));
    EXPECT_EQ(connects[i]->end - connects[i]->start, cases[i].connectMs * platform::kTicksPerMs);
    EXPECT_EQ(engine->clientPortBySocketId[connects[i]->socketId], 40000 + cases[i].socket);
  }
  EXPECT_EQ(lookup->connect, connects[0]) << "a lookup links its first connect only";
  EXPECT_EQ(connects[0]->dnsLookup, lookup);
  // The second connect to the same address gets no lookup, since a lookup links only its first
  // connect.
  EXPECT_EQ(connects[1]->dnsLookup, nullptr);
  EXPECT_TRUE(engine->openConnects.empty());
  EXPECT_EQ(engine->GetServerRtt(Ip("192.0.2.10")), "30");
  EXPECT_EQ(engine->GetServerRtt(Ip("192.0.2.20")), "12");
  EXPECT_EQ(engine->GetServerRtt(Ip("203.0.113.1")), "");
}

// SetServerRtt keeps the smallest time seen, so an equal or slower time changes nothing. Address
// zero is never stored, so reading it gives an empty string.
TEST_F(SocketTrackerTest, ServerRttKeepsTheFastestAndNeverStoresAddressZero) {
  struct Case {
    uint32_t address;
    int32_t ms;
    const char* stored;
  };
  const Case cases[] = {
      {Ip("192.0.2.1"), 40, "40"},
      {Ip("192.0.2.1"), 55, "40"},
      {Ip("192.0.2.1"), 40, "40"},
      {Ip("192.0.2.1"), 12, "12"},
      {0, 3, ""},
  };
  for (const Case& c : cases) {
    engine->SetServerRtt(c.address, c.ms);
    EXPECT_EQ(engine->GetServerRtt(c.address), c.stored);
  }
}

// A first send of exactly "!" drops the socket's open connect without an end time. None of the
// socket's later traffic is recorded or counted.
TEST_F(SocketTrackerTest, BangFirstByteIgnoresTheSocketForTheRestOfItsLife) {
  engine->OnSocketCreate(3);
  engine->OnConnect(3, Ip("127.0.0.1"), 9000);
  Send(3, "!");
  EXPECT_TRUE(engine->openConnects.empty()) << "its open connect is dropped";
  EXPECT_EQ(Connects().at(0)->end, 0) << "without being completed";
  Send(3, "GET / HTTP/1.1\r\n\r\n");
  Recv(3, "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_TRUE(SocketRequests().empty());
  EXPECT_EQ(engine->bytesInTotal, 0);
}

// Each case uses a fresh socket. Only a first send of exactly "!" stops tracking. "?", "!!" and a
// request head leave the socket tracked. The later "!" send adds no second request, because no
// response has come in between.
TEST_F(SocketTrackerTest, OtherFirstBytesLeaveTheSocketTracked) {
  struct Case {
    std::string first;
    bool tracked;
  };
  const Case cases[] = {{"!", false}, {"?", true}, {"!!", true}, {"GET / HTTP/1.1\r\n\r\n", true}};
  int64_t socket = 20;
  for (const Case& c : cases) {
    engine->OnSocketCreate(++socket);
    const size_t before = SocketRequests().size();
    Send(socket, c.first);
    Send(socket, "!");
    EXPECT_EQ(SocketRequests().size(), before + (c.tracked ? 1 : 0)) << c.first;
  }
}

// With no OnConnected, the first send completes the connect at now, which records a 22 ms server
// round trip. The connect and the request are linked both ways.
TEST_F(SocketTrackerTest, NonBlockingConnectCompletesAtTheFirstSend) {
  engine->OnSocketCreate(5);
  engine->OnConnect(5, Ip("192.0.2.5"), 443);
  Advance(22);
  Send(5, "\x16\x03\x01 hello");
  const auto connects = Connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]->end, now);
  EXPECT_EQ(engine->GetServerRtt(Ip("192.0.2.5")), "22");
  ASSERT_EQ(SocketRequests().size(), 1u);
  EXPECT_EQ(SocketRequests()[0]->connect, connects[0]);
  EXPECT_EQ(connects[0]->socketRequest, SocketRequests()[0]);
}

// Sends made before any response form one request: 33 plus 15 bytes gives 48 out. The first
// response is 40 bytes and comes 40 ms after the start. The send after a response starts the
// second request, whose 26-byte 404 brings the total in to 66.
TEST_F(SocketTrackerTest, KeepAliveSplitsRequestsAtTheFirstSendAfterAResponse) {
  engine->OnSocketCreate(6);
  engine->OnConnect(6, Ip("192.0.2.6"), 80);
  engine->OnConnected(6);
  Send(6, "GET /one HTTP/1.1\r\nHost: a.test\r\n");
  Send(6, "Accept: */*\r\n\r\n");
  Advance(40);
  Recv(6, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Advance(5);
  Send(6, "GET /two HTTP/1.1\r\nHost: a.test\r\n\r\n");
  Recv(6, "HTTP/1.1 404 Not Found\r\n\r\n");
  // Closing the socket finishes its open request, which leaves openSocketRequests empty.
  engine->OnCloseSocket(6);

  const auto requests = SocketRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]->bytesOut, 48u) << "two pieces before any response are one request";
  EXPECT_EQ(requests[0]->bytesIn, 40u);
  EXPECT_EQ(requests[0]->firstByte - requests[0]->start, 40 * platform::kTicksPerMs);
  EXPECT_EQ(requests[0]->inData.status, 200);
  EXPECT_EQ(requests[1]->inData.status, 404);
  EXPECT_EQ(requests[1]->outData.headers, "GET /two HTTP/1.1\r\nHost: a.test\r\n\r\n");
  // The socket id is 1 because this is the only connect in the test.
  EXPECT_EQ(requests[1]->socketId, 1);
  EXPECT_EQ(requests[1]->port, 80);
  EXPECT_TRUE(engine->openSocketRequests.empty());
  EXPECT_EQ(engine->bytesInTotal, 40 + 26);
}

// Each case uses a new socket. The capture keeps at most 10240 bytes and ends with a zero byte at
// that length, while bytesIn counts everything. For example, pieces of 10000, 500 and 300 bytes
// count 10800 but keep 10240. A zero-length piece adds nothing.
TEST_F(SocketTrackerTest, CapturesKeepTheFirst10240BytesOfEachDirection) {
  struct Case {
    std::vector<size_t> pieces;
    uint32_t captured;
  };
  const Case cases[] = {
      {{100}, 100},     {{10240}, 10240}, {{10241}, 10240}, {{10000, 240}, 10240}, {{10000, 500, 300}, 10240},
      {{20000}, 10240}, {{0, 5}, 5},
  };
  int64_t socket = 100;
  for (const Case& c : cases) {
    ++socket;
    engine->OnSocketCreate(socket);
    Send(socket, "GET / HTTP/1.1\r\n\r\n");
    size_t total = 0;
    for (size_t piece : c.pieces) {
      Recv(socket, std::string(piece, 'b'));
      total += piece;
    }
    CSocketRequest* request = SocketRequests().back();
    EXPECT_EQ(request->inData.length, c.captured);
    EXPECT_EQ(request->inData.data.size(), c.captured);
    EXPECT_EQ(request->inData.data.c_str()[c.captured], '\0');
    EXPECT_EQ(request->bytesIn, total) << "everything is counted";
  }
}

// Sends on sockets that were never created or connected still make requests, each with socket id 0
// and no connect.
TEST_F(SocketTrackerTest, UnseenSocketsAreRecordedWithoutIdOrAddress) {
  Send(77, "GET / HTTP/1.1\r\n\r\n");
  Send(78, "GET / HTTP/1.1\r\n\r\n");
  const auto requests = SocketRequests();
  ASSERT_EQ(requests.size(), 2u);
  for (CSocketRequest* request : requests) {
    EXPECT_EQ(request->socketId, 0);
    EXPECT_EQ(request->connect, nullptr);
  }
}

// The rewrite happens in the caller's own buffer without changing its length, so the capture holds
// the rewritten bytes that went on the wire.
TEST_F(SocketTrackerTest, HostOverrideRewritesWhatGoesOnTheWire) {
  engine->networkSettings.hostOverrides = {{"*", "new.test"}};
  engine->OnSocketCreate(4);
  std::string head =
      "GET /a HTTP/1.1\r\nHost: old.test\r\nAccept: text/html, application/xhtml+xml\r\n"
      "Accept-Language: en-US,en;q=0.9\r\nReferer: http://old.test/\r\n\r\n";
  const size_t length = head.size();
  engine->OnSend(4, length, reinterpret_cast<uint8_t*>(head.data()));
  EXPECT_EQ(head.size(), length);
  EXPECT_EQ(head.rfind("GET /a HTTP/1.1\r\nHost: new.test\r\nx-Host: old.test\r\n", 0), 0u);
  EXPECT_NE(SocketRequests().at(0)->outData.data.find("x-Host: old.test"), std::string::npos)
      << "the capture holds what was sent";
}

// While idle, no connect or request is recorded, but the socket's creation is still noted in
// socketInfoBySocket.
TEST_F(SocketTrackerTest, NothingIsRecordedWhileIdle) {
  engine->active = false;
  engine->OnSocketCreate(9);
  engine->OnConnect(9, Ip("192.0.2.9"), 80);
  Send(9, "GET / HTTP/1.1\r\n\r\n");
  Recv(9, "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_TRUE(Connects().empty());
  EXPECT_TRUE(SocketRequests().empty());
  EXPECT_EQ(engine->socketInfoBySocket.count(9), 1u) << "sockets are known from their creation on";
}

}  // namespace
}  // namespace net_test
