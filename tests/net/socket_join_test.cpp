// The join of browser requests with socket records, whichever side is reported first.
#include "net/socket_join.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kServer = 0x0100007F;  // 127.0.0.1 in network byte order
constexpr uint16_t kPort = 8080;

// Browser-side reports in these tests use this key with socket 0, while each raw record carries
// its own socket. They still join, so pairing rests on address and port, not on the socket number.
net::ConnectionKey Server(SocketHandle socket = 0) { return {kServer, kPort, socket}; }

// The vectors own every record, so the pointers that Request and Raw return stay valid for the
// whole test, even after the vectors grow.
class SocketJoinHalvesTest : public testing::Test {
 protected:
  // The object may carry a fragment: "/app.js#top" is expected to join a raw "GET /app.js" line.
  CWinInetRequest* Request(const std::string& object) {
    auto request = std::make_unique<CWinInetRequest>(1);
    request->verb = "GET";
    request->object = object;
    requests.push_back(std::move(request));
    return requests.back().get();
  }
  // Builds a socket record for the same server, with the given head as the bytes the socket sent.
  CSocketRequest* Raw(SocketHandle socket, const std::string& head) {
    auto raw = std::make_unique<CSocketRequest>(socket, 1);
    // The four bytes are copied as stored, so the address keeps the same byte order as the {127,
    // 0, 0, 1} used by Connect.
    std::memcpy(raw->address.data(), &kServer, sizeof kServer);
    raw->port = kPort;
    raw->outData.Append(head.size(), head.data());
    raws.push_back(std::move(raw));
    return raws.back().get();
  }
  // The socketId passed here is what RequestConnecting later hands back when it takes this
  // connect.
  static net::SocketConnectSeen Connect(int32_t socketId) { return {Server(7), {127, 0, 0, 1}, kPort, socketId}; }

  net::SocketJoin join;
  std::vector<std::unique_ptr<CWinInetRequest>> requests;
  std::vector<std::unique_ptr<CSocketRequest>> raws;
};

// The predicate tells SocketConnected which waiting requests are still open; this one accepts all
// of them.
const auto kAnyOpen = [](const CWinInetRequest*) { return true; };

// Runs both arrival orders, clearing the join between passes. Whichever half comes first finds no
// partner and waits. The second half returns the first.
TEST_F(SocketJoinHalvesTest, RawRequestFirstOrBrowserRequestFirst) {
  for (const bool rawFirst : {true, false}) {
    join.Clear();
    CWinInetRequest* request = Request("/app.js#top");
    CSocketRequest* raw = Raw(7, "GET /app.js HTTP/1.1\r\nHost: a\r\n\r\n");
    if (rawFirst) {
      EXPECT_EQ(join.SocketRequestSent(raw), nullptr);
      EXPECT_EQ(join.RequestSent(Server(), request), raw) << "raw first";
    } else {
      EXPECT_EQ(join.RequestSent(Server(), request), nullptr);
      EXPECT_EQ(join.SocketRequestSent(raw), request) << "browser first";
    }
    // Each half is taken once.
    EXPECT_EQ(join.SocketRequestSent(raw), nullptr);
  }
}

// The request waits first; then raw records arrive one at a time. A different path, a different
// port and bytes with no request line each fail to join, and none of them uses up the waiting
// request. Only socket 10, with the same server and line, gets it.
TEST_F(SocketJoinHalvesTest, OnlyTheSameConnectionAndRequestLineJoin) {
  CWinInetRequest* request = Request("/a.css");
  EXPECT_EQ(join.RequestSent(Server(), request), nullptr);
  EXPECT_EQ(join.SocketRequestSent(Raw(7, "GET /b.css HTTP/1.1\r\n")), nullptr);
  CSocketRequest* otherServer = Raw(8, "GET /a.css HTTP/1.1\r\n");
  // The port is changed after Raw, so this record keeps the right address but has the wrong port.
  otherServer->port = kPort + 1;
  EXPECT_EQ(join.SocketRequestSent(otherServer), nullptr);
  // TLS or HTTP/2 traffic never shows a request line.
  EXPECT_EQ(join.SocketRequestSent(Raw(9, std::string("\x16\x03\x01", 3))), nullptr);
  EXPECT_EQ(join.SocketRequestSent(Raw(10, "GET /a.css HTTP/1.1\r\n")), request);
}

// Two raw records with the same line wait in arrival order, and browser requests take them
// first-in, first-out.
TEST_F(SocketJoinHalvesTest, OneUrlAskedTwiceJoinsInOrder) {
  CSocketRequest* first = Raw(7, "GET /x HTTP/1.1\r\n");
  CSocketRequest* second = Raw(8, "GET /x HTTP/1.1\r\n");
  join.SocketRequestSent(first);
  join.SocketRequestSent(second);
  EXPECT_EQ(join.RequestSent(Server(), Request("/x")), first);
  EXPECT_EQ(join.RequestSent(Server(), Request("/x")), second);
}

// RequestConnecting returns no connect while none is waiting, so both requests wait. The connect
// goes to the newest request the predicate accepts. Once both are done connecting, connect 4 waits
// instead, and the next connecting request takes it exactly once.
TEST_F(SocketJoinHalvesTest, ConnectGoesToTheNewestOpenRequestConnectingOnIt) {
  CWinInetRequest* older = Request("/1");
  CWinInetRequest* newer = Request("/2");
  EXPECT_FALSE(join.RequestConnecting(Server(), older));
  EXPECT_FALSE(join.RequestConnecting(Server(), newer));
  EXPECT_EQ(join.SocketConnected(Connect(3), kAnyOpen), newer);
  // The predicate rejects newer, so the connect goes to older, the next newest.
  EXPECT_EQ(join.SocketConnected(Connect(3), [&](const CWinInetRequest* r) { return r != newer; }), older);
  join.RequestDoneConnecting(newer);
  join.RequestDoneConnecting(older);
  // Nobody connecting: the connect waits for the browser's report.
  EXPECT_EQ(join.SocketConnected(Connect(4), kAnyOpen), nullptr);
  const auto taken = join.RequestConnecting(Server(), Request("/3"));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->socketId, 4);
  EXPECT_FALSE(join.RequestConnecting(Server(), Request("/4"))) << "a connect is taken once";
}

// Clear drops a waiting raw record and a waiting connect alike, so later browser reports find
// neither.
TEST_F(SocketJoinHalvesTest, ClearedHalvesWaitNoLonger) {
  join.SocketRequestSent(Raw(7, "GET /x HTTP/1.1\r\n"));
  join.SocketConnected(Connect(5), kAnyOpen);
  join.Clear();
  EXPECT_EQ(join.RequestSent(Server(), Request("/x")), nullptr);
  EXPECT_FALSE(join.RequestConnecting(Server(), Request("/y")));
}

// With 301 raw records waiting, the first one is gone. So at most 300 may wait, and eviction
// starts with the oldest.
TEST_F(SocketJoinHalvesTest, WaitingHalvesAreBounded) {
  // The oldest waiting raw request gives way once too many wait.
  CSocketRequest* oldest = Raw(1, "GET /old HTTP/1.1\r\n");
  join.SocketRequestSent(oldest);
  // Every one of these uses path /many, so none of them could pair with the later /old request.
  for (int i = 0; i < 300; ++i) join.SocketRequestSent(Raw(100 + i, "GET /many HTTP/1.1\r\n"));
  EXPECT_EQ(join.RequestSent(Server(), Request("/old")), nullptr);
}

// Instants in microseconds of the shared clock, as ticks.
constexpr int64_t Us(int64_t us) { return us * 1000; }

// Connection with its own connect window, first send 50 us after connecting and one 10 us send
// window. For example, Made(100, 150) connects over 100 to 150 us and sends over 200 to 210 us.
net::BrowserConnection Made(int64_t connectStartUs, int64_t connectEndUs, uint16_t port = kPort) {
  return {.address = kServer,
          .port = port,
          .connectStart = Us(connectStartUs),
          .connectEnd = Us(connectEndUs),
          .firstSend = Us(connectEndUs + 50),
          .sendWindows = {{Us(connectEndUs + 50), Us(connectEndUs + 60)}}};
}
// A connection without connect times of its own, whose requests went out at `sendsUs`,
// each sending for 10 us.
net::BrowserConnection Reused(std::vector<int64_t> sendsUs) {
  net::BrowserConnection connection;
  connection.address = kServer;
  connection.port = kPort;
  connection.firstSend = Us(sendsUs.front());
  for (const int64_t send : sendsUs) connection.sendWindows.emplace_back(Us(send), Us(send + 10));
  return connection;
}
// Socket record with its connect instant and write instants; passing another port makes it another
// server's socket.
net::SocketSeen Socket(int32_t id, int64_t connectUs, std::vector<int64_t> writesUs = {}, uint16_t port = kPort) {
  net::SocketSeen socket;
  socket.socketId = id;
  socket.address = kServer;
  socket.port = port;
  socket.connectStart = Us(connectUs);
  for (const int64_t write : writesUs) socket.writes.push_back(Us(write));
  return socket;
}

using net::ConnectionJoin;

// Expected holds one binding per connection, in the order of connections. A socketId of 0 goes
// with any reason other than kJoined.
struct BindCase {
  const char* name;
  std::vector<net::BrowserConnection> connections;
  std::vector<net::SocketSeen> sockets;
  std::vector<net::ConnectionBinding> expected;
};

TEST(BindConnectionsTest, EachConnectionGetsItsOwnSocketOrAReason) {
  net::BrowserConnection joinedByLine = Made(100, 150);
  // Socket 3 is already bound by its request line. So in the case using this connection, the other
  // connection gets socket 4, even though 101 and 102 both lie in its window.
  joinedByLine.joinedSocketId = 3;
  net::BrowserConnection truncatedStamp = Made(100, 150);
  // 999 ticks is 0.999 us, so the stamp reads 100.999 us. A socket connected at 100 us must still
  // fall inside the window.
  truncatedStamp.connectStart += 999;  // the browser's stamp runs up to a microsecond behind
  // Worked cases: a socket at 40 or 151 lies outside 100 to 150, leaving socket 2 at 102. With no
  // socket in the window, a write inside the send window (205 in 200 to 210) decides. For a Reused
  // connection, socket 2 wrote in all three windows (503, 604, 702) against socket 1's single
  // write. Two sockets with one write each give kSeveralSockets. Writes at 400 and 520 miss 500 to
  // 510. In the last case, the in-window socket 1 goes to Made, leaving socket 2 to Reused.
  const std::vector<BindCase> cases = {
      {"one multiplexed connection", {Made(100, 150)}, {Socket(1, 101)}, {{ConnectionJoin::kJoined, 1}}},
      {"a pre-connect before and a connect after the browser's do not steal it",
       {Made(100, 150)},
       {Socket(1, 40, {60}), Socket(2, 102), Socket(3, 151)},
       {{ConnectionJoin::kJoined, 2}}},
      {"six connections opened at once, connects overlapping their connect windows",
       {Made(100, 400), Made(110, 390), Made(120, 420), Made(130, 380), Made(140, 450), Made(150, 460)},
       {Socket(16, 151), Socket(11, 101), Socket(13, 121), Socket(12, 111), Socket(15, 141), Socket(14, 131)},
       {{ConnectionJoin::kJoined, 11},
        {ConnectionJoin::kJoined, 12},
        {ConnectionJoin::kJoined, 13},
        {ConnectionJoin::kJoined, 14},
        {ConnectionJoin::kJoined, 15},
        {ConnectionJoin::kJoined, 16}}},
      {"another server's socket is not its",
       {Made(100, 150)},
       {Socket(1, 101, {205}, kPort + 1)},
       {{ConnectionJoin::kNoSocketInConnectWindow, 0}}},
      {"no socket connected in the window",
       {Made(100, 150)},
       {Socket(1, 160, {205})},
       {{ConnectionJoin::kNoSocketInConnectWindow, 0}}},
      {"its connect timed by the browser, its socket pre-connected before the page",
       {Made(100, 150)},
       {Socket(1, 0, {205}), Socket(2, 160, {205})},
       {{ConnectionJoin::kJoined, 1}}},
      {"the browser's stamp a fraction of a microsecond late",
       {truncatedStamp},
       {Socket(1, 100)},
       {{ConnectionJoin::kJoined, 1}}},
      {"joined by its request line, before any timing",
       {Made(100, 150), joinedByLine},
       {Socket(3, 101), Socket(4, 102)},
       {{ConnectionJoin::kJoined, 4}, {ConnectionJoin::kJoined, 3}}},
      {"pre-connected, the one socket that sent while its request went out",
       {Reused({500})},
       {Socket(1, 0, {505}), Socket(2, 40, {300, 700})},
       {{ConnectionJoin::kJoined, 1}}},
      {"the socket that sent with the most of its requests",
       {Reused({500, 600, 700})},
       {Socket(1, 10, {505, 800}), Socket(2, 20, {300, 503, 604, 702})},
       {{ConnectionJoin::kJoined, 2}}},
      {"a socket connected after its first send is not its",
       {Reused({500})},
       {Socket(1, 501, {505})},
       {{ConnectionJoin::kNoSocketWrote, 0}}},
      {"two sockets sent alike",
       {Reused({500})},
       {Socket(1, 0, {505}), Socket(2, 0, {507})},
       {{ConnectionJoin::kSeveralSockets, 0}}},
      {"no socket sent while its request went out",
       {Reused({500})},
       {Socket(1, 0, {400, 520})},
       {{ConnectionJoin::kNoSocketWrote, 0}}},
      {"a socket connected during the page goes to its connection, not to a pre-connected one",
       {Reused({500}), Made(100, 150)},
       {Socket(1, 101, {505}), Socket(2, 0, {505})},
       {{ConnectionJoin::kJoined, 2}, {ConnectionJoin::kJoined, 1}}},
  };
  for (const BindCase& c : cases) {
    // The answer hangs on the instants alone, not on the order the sockets were reported in.
    std::vector<net::SocketSeen> sockets = c.sockets;
    // next_permutation stops after the last ordering, so starting from ascending ids makes the
    // loop visit every ordering; the six-socket case runs all 720.
    std::sort(sockets.begin(), sockets.end(), [](const auto& a, const auto& b) { return a.socketId < b.socketId; });
    do {
      const std::vector<net::ConnectionBinding> bindings = net::BindConnections(c.connections, sockets);
      ASSERT_EQ(bindings.size(), c.expected.size()) << c.name;
      for (size_t i = 0; i < bindings.size(); ++i) {
        EXPECT_EQ(bindings[i].join, c.expected[i].join) << c.name << ", connection " << i;
        EXPECT_EQ(bindings[i].socketId, c.expected[i].socketId) << c.name << ", connection " << i;
      }
    } while (std::next_permutation(sockets.begin(), sockets.end(),
                                   [](const auto& a, const auto& b) { return a.socketId < b.socketId; }));
  }
}

}  // namespace
