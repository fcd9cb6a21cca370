// Makes network calls for the preload library's tests; run with the library preloaded.
//   hook_probe tcp PORT          connect to 127.0.0.1:PORT, send a request head, read the
//                                reply, also write a pipe and send a UDP datagram
//   hook_probe exchanges PORT N  two requests on one connection, each reply of N bytes read
//                                in parts of 4096
//   hook_probe lookup NAME       getaddrinfo; prints each IPv4 address, or "error N"
//   hook_probe fork PORT         the tcp steps in a forked child, then in this process
//   hook_probe exec PORT         the tcp steps after exec'ing itself
//   hook_probe slowconnect PORT EARLY  a non-blocking connect that waits until writable
//                                (at most 10 s) and then asks for its error; with EARLY 1
//                                it also asks once at once, as a browser does
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return server;
}

// A TCP connection to the loopback port; -1 when it fails.
int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in server = Loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int Tcp(int port) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return 2;
  const char head[] = "GET /probe HTTP/1.1\r\nHost: probe.test\r\nReferer: http://probe.test/long/path\r\n\r\n";
  if (send(fd, head, sizeof(head) - 1, 0) != static_cast<ssize_t>(sizeof(head) - 1)) return 3;
  char reply[64];
  if (read(fd, reply, sizeof(reply)) <= 0) return 4;
  close(fd);
  // Neither of these is a TCP socket: never reported.
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0 || write(pipeEnds[1], "pipe", 4) != 4) return 5;
  const int udp = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in server = Loopback(port);
  sendto(udp, "udp", 3, 0, reinterpret_cast<const sockaddr*>(&server), sizeof(server));
  close(udp);
  return 0;
}

int Exchanges(int port, long replyBytes) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return 2;
  for (int exchange = 0; exchange < 2; ++exchange) {
    const char head[] = "GET /bulk HTTP/1.1\r\nHost: probe.test\r\n\r\n";
    if (send(fd, head, sizeof(head) - 1, 0) != static_cast<ssize_t>(sizeof(head) - 1)) return 3;
    char reply[4096];
    for (long left = replyBytes; left > 0;) {
      const ssize_t got = read(fd, reply, std::min<long>(left, sizeof(reply)));
      if (got <= 0) return 4;
      left -= got;
    }
  }
  close(fd);
  return 0;
}

int Lookup(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int code = getaddrinfo(name, nullptr, &hints, &result);
  if (code != 0) {
    std::printf("error %d\n", code);
    return 0;
  }
  for (addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr, text, sizeof(text));
    std::printf("%s\n", text);
  }
  freeaddrinfo(result);
  return 0;
}

int SlowConnect(int port, bool askEarly) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const sockaddr_in server = Loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0 && errno != EINPROGRESS) return 2;
  int error = 0;
  socklen_t length = sizeof(error);
  if (askEarly && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return 3;
  pollfd writable{fd, POLLOUT, 0};
  if (poll(&writable, 1, 10000) != 1) return 4;
  length = sizeof(error);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return 5;
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 1;
  const char* command = argv[1];
  if (std::strcmp(command, "tcp") == 0) return Tcp(std::atoi(argv[2]));
  if (std::strcmp(command, "lookup") == 0) return Lookup(argv[2]);
  if (std::strcmp(command, "exchanges") == 0) return argc < 4 ? 1 : Exchanges(std::atoi(argv[2]), std::atol(argv[3]));
  if (std::strcmp(command, "slowconnect") == 0) {
    return argc < 4 ? 1 : SlowConnect(std::atoi(argv[2]), std::strcmp(argv[3], "1") == 0);
  }
  if (std::strcmp(command, "fork") == 0) {
    const pid_t child = fork();
    if (child == 0) _exit(Tcp(std::atoi(argv[2])));
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 6;
    return Tcp(std::atoi(argv[2]));
  }
  if (std::strcmp(command, "exec") == 0) {
    char* arguments[] = {argv[0], const_cast<char*>("tcp"), argv[2], nullptr};
    execv(argv[0], arguments);
    return 7;
  }
  return 1;
}
