// Shared by the test site's test programs: raw sockets, first-byte timing, a fixture.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_site.h"

namespace loadprobe::test_site::testing_util {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Alive and not a zombie (an orphan's new parent may never reap it).
inline bool Alive(pid_t pid) {
  // The state follows the command name, which sits in parentheses and may contain ')' itself, so
  // the last ')' is used and the state is two characters on: Z is a zombie, X dead. No stat file
  // means false.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z' && text[paren + 2] != 'X';
}

inline double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A raw TCP connection to 127.0.0.1 (or another address) with a receive timeout.
class RawConnection {
 public:
  // The connect result is stored, not asserted, so tests can check refused connections;
  // SOCK_CLOEXEC keeps the socket out of exec'd programs.
  explicit RawConnection(int port, const char* address = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &addr.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    connect_errno_ = connected_ ? 0 : errno;
    // The 10 s receive timeout bounds every ReceiveSome and so every ReceiveAll.
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return connected_; }
  int connect_errno() const { return connect_errno_; }
  int local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  void Send(const std::string& data) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE; a short or
    // failed send fails the test.
    ASSERT_EQ(send(fd_, data.data(), data.size(), MSG_NOSIGNAL), (ssize_t)data.size());
  }
  // Receives one chunk; "" on end of stream or timeout.
  std::string ReceiveSome() {
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  std::string ReceiveAll() {
    std::string out;
    // Stops at end of stream or on a 10 s wait with nothing received.
    for (std::string s = ReceiveSome(); !s.empty(); s = ReceiveSome()) out += s;
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int connect_errno_ = 0;
};

inline std::string Get(const std::string& path, int port) {
  // Connection: close makes the server close after its answer, which ends ReceiveAll.
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
}

// Milliseconds from sending the request to its first response byte.
inline double FirstByteMs(int port, const std::string& path) {
  RawConnection c(port);
  EXPECT_TRUE(c.connected());
  // The timer starts after connecting, so only request-to-first-byte time is measured.
  const auto start = Clock::now();
  c.Send(Get(path, port));
  const std::string first = c.ReceiveSome();
  const double ms = MsSince(start);
  EXPECT_EQ(first.rfind("HTTP/1.1 200", 0), 0u) << first;
  return ms;
}

inline std::string Gunzip(const std::string& data) {
  z_stream zs{};
  // 15 + 16 selects the gzip wrapper with the largest window.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc;
  // Each pass drains up to 16 KiB; the loop ends at Z_STREAM_END, or at an error such as truncated
  // input, which fails the expectation.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

class SiteTest : public ::testing::Test {
 protected:
  // A new client each call, with a 10 s read timeout.
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", site_.http_port());
    c.set_read_timeout(10, 0);
    return c;
  }
  // Each test gets a fresh server, started by the fixture's construction and stopped by its
  // destruction.
  TestSite site_;
};

}  // namespace loadprobe::test_site::testing_util
