// Costs of the preload library on the browser's calls: a call on a descriptor it does not
// track (every pipe, file and UDP write of the browser), and a send it reports to the
// engine. The library is opened locally and its functions called by address, so only
// those calls go through it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "hook/hook_protocol.h"

namespace {

using WriteFunction = ssize_t (*)(int, const void*, size_t);
using SendFunction = ssize_t (*)(int, const void*, size_t, int);
using SocketFunction = int (*)(int, int, int);
using ConnectFunction = int (*)(int, const sockaddr*, socklen_t);

// Reads and discards whatever arrives on a descriptor until stopped.
class Drain {
 public:
  explicit Drain(int fd)
      : fd_(fd), thread_([this] {
          char buffer[65536];
          while (!stop_) {
            pollfd wait{fd_, POLLIN, 0};
            if (poll(&wait, 1, 50) > 0 && read(fd_, buffer, sizeof(buffer)) == 0) return;
          }
        }) {}
  ~Drain() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The fake engine: accepts one process's event connection and drains it.
struct FakeEngine {
  FakeEngine() {
    name = "@loadprobe-hook-bench-" + std::to_string(getpid());
    sockaddr_un address{};
    socklen_t length = 0;
    hook_protocol::AddressOf(name.c_str(), address, length);
    listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    bind(listener, reinterpret_cast<sockaddr*>(&address), length);
    listen(listener, 4);
    acceptor = std::thread([this] {
      const int fd = accept(listener, nullptr, nullptr);
      if (fd >= 0) events = std::make_unique<Drain>(fd);
    });
  }
  ~FakeEngine() {
    shutdown(listener, SHUT_RDWR);
    acceptor.join();
    events.reset();
    close(listener);
  }
  std::string name;
  int listener = -1;
  std::thread acceptor;
  std::unique_ptr<Drain> events;
};

void* Library() {
  static FakeEngine engine;
  static void* library = [] {
    setenv(hook_protocol::kSocketVariable, engine.name.c_str(), 1);
    return dlopen(LOADPROBE_HOOK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  }();
  return library;
}

template <typename Function>
Function Symbol(const char* name) {
  return reinterpret_cast<Function>(dlsym(Library(), name));
}

// One byte at a time to a descriptor the library does not track.
template <typename Write>
void WriteBytesToDevNull(benchmark::State& state, Write writeFunction) {
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  char byte = 0;
  for (auto _ : state) benchmark::DoNotOptimize(writeFunction(fd, &byte, 1));
  close(fd);
}

void BM_UntrackedWriteDirect(benchmark::State& state) {
  WriteBytesToDevNull(state, [](int fd, const void* data, size_t size) { return write(fd, data, size); });
}
BENCHMARK(BM_UntrackedWriteDirect);

void BM_UntrackedWriteThroughHook(benchmark::State& state) {
  const auto hookedWrite = Symbol<WriteFunction>("write");
  if (hookedWrite == nullptr) {
    state.SkipWithError("library not loaded");
    return;
  }
  WriteBytesToDevNull(state, hookedWrite);
}
BENCHMARK(BM_UntrackedWriteThroughHook);

void BM_ReportedSend(benchmark::State& state) {
  const auto hookedSocket = Symbol<SocketFunction>("socket");
  const auto hookedConnect = Symbol<ConnectFunction>("connect");
  const auto hookedSend = Symbol<SendFunction>("send");
  if (hookedSocket == nullptr || hookedConnect == nullptr || hookedSend == nullptr) {
    state.SkipWithError("library not loaded");
    return;
  }
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
  listen(server, 1);
  const int client = hookedSocket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  hookedConnect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  Drain peer(accept(server, nullptr, nullptr));
  // Data that is not a request head: reported without waiting.
  const std::string data(static_cast<size_t>(state.range(0)), 'd');
  for (auto _ : state) benchmark::DoNotOptimize(hookedSend(client, data.data(), data.size(), 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  close(client);
  close(server);
}
BENCHMARK(BM_ReportedSend)->Arg(100)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
