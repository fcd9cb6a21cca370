// The join of browser requests with socket records, whichever side is reported first.
#include "net/socket_join.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kServer = 0x0100007F;  // 127.0.0.1 in network byte order
constexpr uint16_t kPort = 8080;

net::ConnectionKey Server(SocketHandle socket = 0) { return {kServer, kPort, socket}; }

class SocketJoinHalvesTest : public testing::Test {
 protected:
  CWinInetRequest* Request(const std::string& object) {
    auto request = std::make_unique<CWinInetRequest>(1);
    request->verb = "GET";
    request->object = object;
    requests.push_back(std::move(request));
    return requests.back().get();
  }
  CSocketRequest* Raw(SocketHandle socket, const std::string& head) {
    auto raw = std::make_unique<CSocketRequest>(socket, 1);
    std::memcpy(raw->address.data(), &kServer, sizeof kServer);
    raw->port = kPort;
    raw->outData.Append(head.size(), head.data());
    raws.push_back(std::move(raw));
    return raws.back().get();
  }
  static net::SocketConnectSeen Connect(int32_t socketId) { return {Server(7), {127, 0, 0, 1}, kPort, socketId}; }

  net::SocketJoin join;
  std::vector<std::unique_ptr<CWinInetRequest>> requests;
  std::vector<std::unique_ptr<CSocketRequest>> raws;
};

const auto kAnyOpen = [](const CWinInetRequest*) { return true; };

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

TEST_F(SocketJoinHalvesTest, OnlyTheSameConnectionAndRequestLineJoin) {
  CWinInetRequest* request = Request("/a.css");
  EXPECT_EQ(join.RequestSent(Server(), request), nullptr);
  EXPECT_EQ(join.SocketRequestSent(Raw(7, "GET /b.css HTTP/1.1\r\n")), nullptr);
  CSocketRequest* otherServer = Raw(8, "GET /a.css HTTP/1.1\r\n");
  otherServer->port = kPort + 1;
  EXPECT_EQ(join.SocketRequestSent(otherServer), nullptr);
  // TLS or HTTP/2 traffic never shows a request line.
  EXPECT_EQ(join.SocketRequestSent(Raw(9, std::string("\x16\x03\x01", 3))), nullptr);
  EXPECT_EQ(join.SocketRequestSent(Raw(10, "GET /a.css HTTP/1.1\r\n")), request);
}

TEST_F(SocketJoinHalvesTest, OneUrlAskedTwiceJoinsInOrder) {
  CSocketRequest* first = Raw(7, "GET /x HTTP/1.1\r\n");
  CSocketRequest* second = Raw(8, "GET /x HTTP/1.1\r\n");
  join.SocketRequestSent(first);
  join.SocketRequestSent(second);
  EXPECT_EQ(join.RequestSent(Server(), Request("/x")), first);
  EXPECT_EQ(join.RequestSent(Server(), Request("/x")), second);
}

TEST_F(SocketJoinHalvesTest, ConnectGoesToTheNewestOpenRequestConnectingOnIt) {
  CWinInetRequest* older = Request("/1");
  CWinInetRequest* newer = Request("/2");
  EXPECT_FALSE(join.RequestConnecting(Server(), older));
  EXPECT_FALSE(join.RequestConnecting(Server(), newer));
  EXPECT_EQ(join.SocketConnected(Connect(3), kAnyOpen), newer);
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

TEST_F(SocketJoinHalvesTest, ClearedHalvesWaitNoLonger) {
  join.SocketRequestSent(Raw(7, "GET /x HTTP/1.1\r\n"));
  join.SocketConnected(Connect(5), kAnyOpen);
  join.Clear();
  EXPECT_EQ(join.RequestSent(Server(), Request("/x")), nullptr);
  EXPECT_FALSE(join.RequestConnecting(Server(), Request("/y")));
}

TEST_F(SocketJoinHalvesTest, WaitingHalvesAreBounded) {
  // The oldest waiting raw request gives way once too many wait.
  CSocketRequest* oldest = Raw(1, "GET /old HTTP/1.1\r\n");
  join.SocketRequestSent(oldest);
  for (int i = 0; i < 300; ++i) join.SocketRequestSent(Raw(100 + i, "GET /many HTTP/1.1\r\n"));
  EXPECT_EQ(join.RequestSent(Server(), Request("/old")), nullptr);
}

}  // namespace
