#include "link/test_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>
#include <vector>

#include "platform/log.h"

namespace connectivity {
namespace {

constexpr char kInnerDevice[] = "lplink";
// The outer device gets the process ID appended, so two processes get different devices.
constexpr char kOuterDevicePrefix[] = "lpl";
// 198.18.0.0/15 as pairs: the outer address even, the inside one odd.
constexpr uint32_t kRangeStart = (198u << 24) | (18u << 16);
constexpr uint32_t kPairs = 1u << 16;
// Create checks the starting pair plus this many more, 65 pairs in all, before giving up.
constexpr int kPairTries = 64;
// Caps the reads from one device per wake so that a busy direction cannot keep the other direction
// and the deliveries waiting.
constexpr int kPacketsPerWake = 64;
constexpr size_t kLargestPacket = 65536;

// Reads errno when called, so it must come before any other call that may change it, as in
// OpenTun, which builds the text before close.
std::string ErrorText(const std::string& what) { return what + ": " + strerror(errno); }

in_addr AddressAt(uint32_t hostOrder) {
  in_addr address{};
  address.s_addr = htonl(hostOrder);
  return address;
}

std::string AddressText(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

// Looks at the local and the peer address of every interface in the calling thread's namespace;
// when getifaddrs fails the address counts as free.
bool AddressInUse(in_addr address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool used = false;
  for (ifaddrs* entry = list; entry != nullptr && !used; entry = entry->ifa_next) {
    for (sockaddr* candidate : {entry->ifa_addr, entry->ifa_dstaddr}) {
      used = used || (candidate != nullptr && candidate->sa_family == AF_INET &&
                      reinterpret_cast<sockaddr_in*>(candidate)->sin_addr.s_addr == address.s_addr);
    }
  }
  freeifaddrs(list);
  return used;
}

// A TUN device of the calling thread's namespace, gone with the descriptor.
int OpenTun(const std::string& name, std::string& error) {
  // Non-blocking, so drain's read returns -1 once the device is empty instead of waiting.
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = ErrorText("cannot open /dev/net/tun");
    return -1;
  }
  ifreq request{};
  // IFF_NO_PI makes reads and writes carry bare IP packets with no packet-information header in
  // front.
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &request) != 0) {
    error = ErrorText("cannot make the TUN device " + name);
    close(fd);
    return -1;
  }
  return fd;
}

bool WriteSetting(const std::string& path, const char* value, std::string& error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  // A short write counts as a failure, like a failed open.
  const bool written = fd >= 0 && write(fd, value, strlen(value)) == static_cast<ssize_t>(strlen(value));
  if (!written) error = ErrorText("cannot set " + path);
  if (fd >= 0) close(fd);
  return written;
}

// A point-to-point IPv4 device: its address, the peer's, up; 127.0.0.0/8 allowed on it and
// IPv6 off.
bool ConfigureDevice(const std::string& name, in_addr local, in_addr peer, std::string& error) {
  if (!WriteSetting("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6", "1", error) ||
      !WriteSetting("/proc/sys/net/ipv4/conf/" + name + "/route_localnet", "1", error)) {
    return false;
  }
  const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control < 0) {
    error = ErrorText("socket");
    return false;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // The address, netmask and peer fields share one union in ifreq, so each call fills it just
  // before its own ioctl.
  auto set = [&](unsigned long operation, in_addr address, const char* what) {
    auto* field = reinterpret_cast<sockaddr_in*>(operation == SIOCSIFNETMASK   ? &request.ifr_netmask
                                                 : operation == SIOCSIFDSTADDR ? &request.ifr_dstaddr
                                                                               : &request.ifr_addr);
    field->sin_family = AF_INET;
    field->sin_addr = address;
    if (ioctl(control, operation, &request) == 0) return true;
    error = ErrorText(std::string("cannot set the ") + what + " of " + name);
    return false;
  };
  bool configured = set(SIOCSIFADDR, local, "address") && set(SIOCSIFNETMASK, AddressAt(0xFFFFFFFFu), "netmask") &&
                    set(SIOCSIFDSTADDR, peer, "peer address");
  if (configured) {
    // The flags are read first so that up and running are added to the device's own flags rather
    // than replacing them.
    configured = ioctl(control, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    configured = configured && ioctl(control, SIOCSIFFLAGS, &request) == 0;
    if (!configured) error = ErrorText("cannot bring " + name + " up");
  }
  close(control);
  return configured;
}

bool AddRoute(const std::string& device, in_addr destination, in_addr mask, std::string& error) {
  const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control < 0) {
    error = ErrorText("socket");
    return false;
  }
  rtentry route{};
  auto* target = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
  target->sin_family = AF_INET;
  target->sin_addr = destination;
  auto* genmask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
  genmask->sin_family = AF_INET;
  genmask->sin_addr = mask;
  route.rt_gateway.sa_family = AF_INET;
  route.rt_flags = RTF_UP;
  // rt_dev takes a non-const char pointer, hence the local copy that lives until the ioctl.
  std::string deviceName = device;
  route.rt_dev = deviceName.data();
  const bool added = ioctl(control, SIOCADDRT, &route) == 0;
  if (!added) error = ErrorText("cannot add the route to " + AddressText(destination) + " on " + device);
  close(control);
  return added;
}

// What MakeInside hands back across threads: both descriptors at -1 with `error` set when anything
// failed.
struct Inside {
  int namespaceFd = -1;
  int tunFd = -1;
  std::string error;
};

// On a thread of its own, which alone moves into the new namespace and ends there: the
// namespace, its device, its routes and settings.
Inside MakeInside(in_addr inside, in_addr outside) {
  // unshare moves only the calling thread, which is why this runs on a thread of its own, and
  // /proc/thread-self names that thread's namespace rather than the process's. The descriptor
  // keeps the namespace alive after the thread ends, and the TUN device opened here belongs to the
  // new namespace.
  Inside made;
  if (unshare(CLONE_NEWNET) != 0) {
    made.error = ErrorText("cannot make a network namespace");
    return made;
  }
  made.namespaceFd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (made.namespaceFd < 0) {
    made.error = ErrorText("cannot open the network namespace");
    return made;
  }
  made.tunFd = OpenTun(kInnerDevice, made.error);
  const bool ready = made.tunFd >= 0 && WriteSetting("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1", made.error) &&
                     WriteSetting("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1", made.error) &&
                     ConfigureDevice(kInnerDevice, inside, outside, made.error) &&
                     AddRoute(kInnerDevice, AddressAt(0), AddressAt(0), made.error) &&
                     AddRoute(kInnerDevice, AddressAt(127u << 24), AddressAt(0xFF000000u), made.error);
  // On failure both descriptors are closed, and a namespaceFd of -1 is what Create tests.
  if (!ready) {
    if (made.tunFd >= 0) close(made.tunFd);
    close(made.namespaceFd);
    made.tunFd = made.namespaceFd = -1;
  }
  return made;
}

int64_t MonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

uint64_t RandomSeed() {
  uint64_t seed = 0;
  // A failed or short getrandom falls back to the clock, so a seed is always produced.
  if (getrandom(&seed, sizeof(seed), 0) != static_cast<ssize_t>(sizeof(seed))) seed = MonotonicNow();
  return seed;
}

// Each direction gets half the round trip: a 300 ms RTT gives 150,000,000 ns each way, and its
// queue bound comes from its own rate.
DirectionFigures FiguresOf(uint32_t kbps, const LinkProfile& profile, uint64_t seed) {
  return {.kbps = kbps,
          .delayNs = static_cast<int64_t>(profile.rttMs) * 1'000'000 / 2,
          .lossPercent = profile.lossPercent,
          .queueBytes = QueueBoundFor(kbps, profile.rttMs),
          .seed = seed};
}

}  // namespace

TestNetwork::TestNetwork(const LinkProfile& profile, uint64_t seed)
    : down_(FiguresOf(profile.downKbps, profile, seed)), up_(FiguresOf(profile.upKbps, profile, ~seed)) {}

// Each early return destroys the object, whose destructor closes whatever descriptors were already
// set; the emulator thread starts last, so Stop has nothing to join then.
std::unique_ptr<TestNetwork> TestNetwork::Create(const LinkProfile& profile, std::string& error) {
  std::unique_ptr<TestNetwork> network(new TestNetwork(profile, RandomSeed()));
  network->outerDevice_ = kOuterDevicePrefix + std::to_string(getpid());
  // Starting from the process ID makes concurrent processes likely to try different pairs; the
  // index wraps at kPairs.
  uint32_t pair = static_cast<uint32_t>(getpid()) % kPairs;
  in_addr outside{}, inside{};
  for (int tries = 0;; ++tries, pair = (pair + 1) % kPairs) {
    outside = AddressAt(kRangeStart + 2 * pair);
    inside = AddressAt(kRangeStart + 2 * pair + 1);
    if (!AddressInUse(outside) && !AddressInUse(inside)) break;
    if (tries == kPairTries) {
      error = "no free address pair in 198.18.0.0/15";
      return nullptr;
    }
  }
  network->insideAddress_ = AddressText(inside);

  // std::async with launch::async runs MakeInside on a new thread and get waits for it, so the
  // calling thread itself never leaves its namespace.
  Inside made = std::async(std::launch::async, MakeInside, inside, outside).get();
  if (made.namespaceFd < 0) {
    error = made.error;
    return nullptr;
  }
  network->namespaceFd_ = made.namespaceFd;
  network->innerTun_ = made.tunFd;
  // Opened on the calling thread, so this device is in the machine's namespace, configured as the
  // mirror of the inner one: outside address local, inside address as peer.
  network->outerTun_ = OpenTun(network->outerDevice_, error);
  if (network->outerTun_ < 0 || !ConfigureDevice(network->outerDevice_, outside, inside, error)) return nullptr;
  network->timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  network->stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (network->timerFd_ < 0 || network->stopFd_ < 0) {
    error = ErrorText("cannot make the emulator's timer");
    return nullptr;
  }
  // The thread holds a raw pointer; the destructor's Stop joins it before any member it uses is
  // destroyed.
  network->emulator_ = std::thread([raw = network.get()] { raw->Emulate(); });
  platform::Log("[Veltrane] - Test network %s: %s through %s\n", network->insideAddress_.c_str(),
                profile.Description().c_str(), network->outerDevice_.c_str());
  return network;
}

TestNetwork::~TestNetwork() {
  // Stop comes first so the emulator thread no longer uses the descriptors when they close.
  Stop();
  for (int fd : {innerTun_, outerTun_, timerFd_, stopFd_, namespaceFd_}) {
    if (fd >= 0) close(fd);
  }
}

void TestNetwork::Stop() {
  // A second call, or one after a failed Create, finds nothing to join and returns.
  if (!emulator_.joinable()) return;
  const uint64_t one = 1;
  (void)!write(stopFd_, &one, sizeof(one));
  emulator_.join();
}

DirectionCounts TestNetwork::DownCounts() const { return down_.Counts(); }
DirectionCounts TestNetwork::UpCounts() const { return up_.Counts(); }

// The emulator's thread: packets the browser sends go up to the outer device, packets to
// the test's address come down to the inner one, each when its direction lets it out,
// woken by an absolute CLOCK_MONOTONIC deadline, so late wakes never add up.
void TestNetwork::Emulate() {
  // One buffer reused for every read; Offer receives a copy cut to the bytes actually read.
  std::vector<uint8_t> buffer(kLargestPacket);
  std::vector<std::vector<uint8_t>> due;
  auto drain = [&](int from, LinkDirection& direction) {
    for (int i = 0; i < kPacketsPerWake; ++i) {
      const ssize_t got = read(from, buffer.data(), buffer.size());
      if (got <= 0) return;
      // Each packet is stamped with the time it was read; Offer's result is not needed here
      // because the direction's counts record drops.
      direction.Offer(std::vector<uint8_t>(buffer.begin(), buffer.begin() + got), MonotonicNow());
    }
  };
  auto deliver = [&](LinkDirection& direction, int to, int64_t now) {
    due.clear();
    direction.TakeDue(now, due);
    // A device whose queue is full drops the packet, as a full interface would.
    for (const auto& packet : due) (void)!write(to, packet.data(), packet.size());
  };
  for (;;) {
    // The poll waits with no limit: the timer, armed below for the next release, is what wakes it
    // when packets are due.
    pollfd fds[] = {{stopFd_, POLLIN, 0}, {innerTun_, POLLIN, 0}, {outerTun_, POLLIN, 0}, {timerFd_, POLLIN, 0}};
    if (poll(fds, std::size(fds), -1) < 0) {
      if (errno == EINTR) continue;
      platform::Log("[Veltrane] - Link emulator stopped: %s\n", strerror(errno));
      return;
    }
    // Stop is checked before any packet work, so packets still waiting are dropped.
    if (fds[0].revents != 0) return;
    // Packets read from the inner device go up and leave through the outer one; packets read from
    // the outer device go down and leave through the inner one.
    if (fds[1].revents & POLLIN) drain(innerTun_, up_);
    if (fds[2].revents & POLLIN) drain(outerTun_, down_);
    if (fds[3].revents & POLLIN) {
      uint64_t expirations = 0;
      (void)!read(timerFd_, &expirations, sizeof(expirations));
    }
    // One instant for both directions, so both release against the same time.
    const int64_t now = MonotonicNow();
    deliver(up_, outerTun_, now);
    deliver(down_, innerTun_, now);
    // 0 stands for "no packet waiting" in either direction.
    int64_t next = 0;
    for (const auto& release : {up_.NextRelease(), down_.NextRelease()}) {
      if (release && (next == 0 || *release < next)) next = *release;
    }
    itimerspec deadline{};
    // An absolute time of 1,500,000,000 ns becomes {1 s, 500,000,000 ns}; left at zero, the
    // itimerspec disarms the timer.
    if (next != 0)
      deadline.it_value = {static_cast<time_t>(next / 1'000'000'000), static_cast<long>(next % 1'000'000'000)};
    timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &deadline, nullptr);
  }
}

}  // namespace connectivity
