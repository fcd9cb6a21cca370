// The test's network on this machine: a connection from inside reaches a loopback server
// outside through the link and pays its round trip, and nothing is left once it goes.
#include "link/test_network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace connectivity {
namespace {

// A listening socket on 127.0.0.1 and a free port.
struct LoopbackListener {
  LoopbackListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~LoopbackListener() { close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

struct Connected {
  bool ok = false;
  std::chrono::nanoseconds took{};
};

// Connects to 127.0.0.1:port from a thread inside the namespace.
Connected ConnectFromInside(int namespaceFd, uint16_t port) {
  return std::async(std::launch::async,
                    [=] {
                      Connected result;
                      if (setns(namespaceFd, CLONE_NEWNET) != 0) return result;
                      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                      const timeval bound{2, 0};  // a connect without an answer gives up then
                      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
                      sockaddr_in address{};
                      address.sin_family = AF_INET;
                      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                      address.sin_port = htons(port);
                      const auto start = std::chrono::steady_clock::now();
                      result.ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
                      result.took = std::chrono::steady_clock::now() - start;
                      close(fd);
                      return result;
                    })
      .get();
}

class TestNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
  }
};

TEST_F(TestNetworkTest, ALoopbackServerIsReachedThroughTheLinkAndNothingIsLeft) {
  std::string error;
  auto network =
      TestNetwork::Create({.name = kCustomProfile, .connectionType = kCustomConnectionType, .rttMs = 100}, error);
  ASSERT_TRUE(network) << error;
  const std::string device = network->OuterDevice();
  EXPECT_NE(if_nametoindex(device.c_str()), 0u);

  LoopbackListener listener;
  const Connected connected = ConnectFromInside(network->NamespaceFd(), listener.port);
  ASSERT_TRUE(connected.ok);
  // A handshake is one round trip; the machine may add to it, never take from it.
  EXPECT_GE(connected.took, std::chrono::milliseconds(100));
  EXPECT_LT(connected.took, std::chrono::milliseconds(1000));
  sockaddr_in peer{};
  socklen_t length = sizeof(peer);
  const int accepted = accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  close(accepted);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
  EXPECT_EQ(text, network->InsideAddress());

  network.reset();
  EXPECT_EQ(if_nametoindex(device.c_str()), 0u);
}

TEST_F(TestNetworkTest, AllLossLetsNothingThrough) {
  std::string error;
  auto network =
      TestNetwork::Create({.name = kCustomProfile, .connectionType = kCustomConnectionType, .lossPercent = 100}, error);
  ASSERT_TRUE(network) << error;
  LoopbackListener listener;
  EXPECT_FALSE(ConnectFromInside(network->NamespaceFd(), listener.port).ok);
  network->Stop();
  EXPECT_GT(network->UpCounts().lost, 0u);
  EXPECT_EQ(network->UpCounts().packetsOut, 0u);
}

}  // namespace
}  // namespace connectivity
