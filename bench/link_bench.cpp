// The emulated link's costs: the logic of one direction per megabyte shaped, and the whole
// path through the TUN devices (as root): what it carries unlimited, whether a 20000 kbit/s
// link holds its rate, and the emulator's processor time per megabyte.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "link/link_emulator.h"
#include "link/test_network.h"

namespace {

constexpr size_t kPacketBytes = 1500;
constexpr int kPacketsPerMegabyte = 1'000'000 / kPacketBytes;

// A megabyte of full packets through one direction at 20000 kbit/s and 150 ms, released as
// the emulator's thread would release them.
void BM_DirectionPerMegabyte(benchmark::State& state) {
  connectivity::LinkDirection direction({.kbps = 20000,
                                         .delayNs = 75'000'000,
                                         .lossPercent = 1,
                                         .queueBytes = connectivity::QueueBoundFor(20000, 150),
                                         .seed = 1});
  std::vector<std::vector<uint8_t>> out;
  int64_t now = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPacketsPerMegabyte; ++i) {
      direction.Offer(std::vector<uint8_t>(kPacketBytes), now);
      now += 600'000;  // 20000 kbit/s: a packet every 0.6 ms
      out.clear();
      direction.TakeDue(now, out);
    }
  }
  state.SetBytesProcessed(state.iterations() * kPacketsPerMegabyte * kPacketBytes);
}
BENCHMARK(BM_DirectionPerMegabyte);

double ThreadSeconds() {
  timespec used{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return used.tv_sec + used.tv_nsec / 1e9;
}

// Sends `bytes` from inside the link's namespace to a loopback receiver outside; the
// seconds it took and the process's processor seconds meanwhile.
void Carry(const connectivity::LinkProfile& profile, size_t bytes) {
  std::string error;
  auto network = connectivity::TestNetwork::Create(profile, error);
  if (!network) {
    std::printf("%s: cannot make the link: %s\n", profile.name.c_str(), error.c_str());
    return;
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(listener, reinterpret_cast<sockaddr*>(&address), length);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::thread sender([&] {
    setns(network->NamespaceFd(), CLONE_NEWNET);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return;
    std::vector<char> block(65536, 'x');
    for (size_t sent = 0; sent < bytes;) {
      const ssize_t wrote = send(fd, block.data(), std::min(block.size(), bytes - sent), 0);
      if (wrote <= 0) break;
      sent += static_cast<size_t>(wrote);
    }
    close(fd);
  });
  const int receiver = accept(listener, nullptr, nullptr);
  const double cpuStart = ThreadSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::vector<char> buffer(65536);
  size_t received = 0;
  for (ssize_t got; (got = recv(receiver, buffer.data(), buffer.size(), 0)) > 0;) received += static_cast<size_t>(got);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = ThreadSeconds() - cpuStart;
  sender.join();
  close(receiver);
  close(listener);
  const double megabytes = received / 1e6;
  std::printf("%-28s %8.1f MB in %6.2f s: %9.0f kbit/s, process CPU %.2f ms per MB (sender and receiver included)\n",
              profile.Description().c_str(), megabytes, seconds, received * 8 / seconds / 1000, cpu * 1000 / megabytes);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (geteuid() != 0) {
    std::printf("The path through the devices needs root: not measured\n");
    return 0;
  }
  // Up is the direction from inside, which the sender uses.
  Carry({.name = "Unlimited", .connectionType = connectivity::kCustomConnectionType, .rttMs = 1}, 500'000'000);
  Carry({.name = "FIOS up 20000", .connectionType = 8, .upKbps = 20000, .rttMs = 4}, 20'000'000);
  Carry({.name = "LTE up 12000, 70 ms", .connectionType = 7, .upKbps = 12000, .rttMs = 70}, 12'000'000);
  return 0;
}
