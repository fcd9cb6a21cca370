// A redis-server of a test's own on a free loopback port, stopped whatever happens: by
// the destructor, and by the kernel when the thread that started it ends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fleet_test {

// sin_port stays 0 from the value-initialisation, so bind lets the kernel pick a free loopback
// port, and getsockname reads back which one it was.
inline int FreeLoopbackPort() {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(socket);
    throw std::runtime_error("no free loopback port");
  }
  close(socket);
  return ntohs(address.sin_port);
}

class RedisServer {
 public:
  // With `dataFolder`, keeps its data there (append only file) across a restart; else none.
  explicit RedisServer(std::string password = "", std::filesystem::path dataFolder = {})
      : password_(std::move(password)), dataFolder_(std::move(dataFolder)), port_(FreeLoopbackPort()) {
    // The port is chosen once, in the initialiser, so a later Stop and Start reuse it and Url
    // stays valid. Start runs here, so a constructed server already accepts connections.
    Start();
  }
  ~RedisServer() { Stop(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  std::string Url() const {
    return "redis://" + (password_.empty() ? "" : ":" + password_ + "@") + "127.0.0.1:" + std::to_string(port_);
  }

  void Start() {
    // --save "" turns snapshots off, and --logfile "" sends the log to standard output, which the
    // child points at /dev/null.
    std::vector<std::string> arguments = {
        "redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
        "--daemonize",  "no",     "--logfile",           ""};
    if (!dataFolder_.empty()) {
      arguments.insert(arguments.end(),
                       {"--appendonly", "yes", "--appendfsync", "always", "--dir", dataFolder_.string()});
    } else {
      arguments.insert(arguments.end(), {"--appendonly", "no"});
    }
    if (!password_.empty()) arguments.insert(arguments.end(), {"--requirepass", password_});
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // The child is killed when the thread that forked it ends. The getppid check covers a parent
      // that was already gone before prctl took effect.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      // Quiet: the server's start banner would bury the test's own output.
      freopen("/dev/null", "w", stdout);
      std::vector<char*> argv;
      // argv points into the child's copy of `arguments`, so the pointers stay valid until execvp
      // replaces the process.
      for (std::string& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      execvp("redis-server", argv.data());
      // Reached only if execvp fails. _exit skips the exit handlers and the buffered output that
      // fork copied from the parent.
      _exit(127);
    }
    WaitAccepting();
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Up to 100 polls 50 ms apart, about 5 s, give the server time for a clean exit before
    // SIGKILL.
    for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  void WaitAccepting() {
    for (int i = 0; i < 200; ++i) {
      const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(port_));
      const bool accepting = connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      close(socket);
      if (accepting) return;
      // A child that has already exited is reaped and reported at once, instead of waiting out all
      // 200 tries of about 10 s.
      if (waitpid(pid_, nullptr, WNOHANG) != 0) throw std::runtime_error("redis-server ended at its start");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("redis-server does not accept connections");
  }

  std::string password_;
  std::filesystem::path dataFolder_;
  int port_;
  // -1 means no child is running. Stop checks it, so the destructor does nothing after an explicit
  // Stop.
  pid_t pid_ = -1;
};

}  // namespace fleet_test
