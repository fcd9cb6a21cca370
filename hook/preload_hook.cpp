// libloadprobe_hook.so: loaded into the browser's processes with LD_PRELOAD. It stands in
// front of libc's socket, connect, send/receive, close and getaddrinfo calls and reports
// the IPv4/IPv6 TCP traffic to the engine's hook server. Name lookups and plain-HTTP
// request heads wait (bounded) for the engine's answer; everything else is sent without
// waiting and dropped when the engine cannot take it. Without the engine, or in a process
// that makes no network call, every call goes straight to libc.
//
// Only libc is used, through the real functions found with dlsym(RTLD_NEXT): no C++
// runtime, no allocation on the reporting path, no lock on any path but connecting.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "hook/hook_protocol.h"

using namespace hook_protocol;

#define HOOK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// ---------------------------------------------------------------------------------------
// The real functions.

struct RealFunctions {
  int (*socket)(int, int, int);
  int (*connect)(int, const sockaddr*, socklen_t);
  int (*getsockopt)(int, int, int, void*, socklen_t*);
  ssize_t (*send)(int, const void*, size_t, int);
  ssize_t (*sendto)(int, const void*, size_t, int, const sockaddr*, socklen_t);
  ssize_t (*sendmsg)(int, const msghdr*, int);
  ssize_t (*write)(int, const void*, size_t);
  ssize_t (*writev)(int, const iovec*, int);
  ssize_t (*recv)(int, void*, size_t, int);
  ssize_t (*recvfrom)(int, void*, size_t, int, sockaddr*, socklen_t*);
  ssize_t (*recvmsg)(int, msghdr*, int);
  ssize_t (*read)(int, void*, size_t);
  ssize_t (*readv)(int, const iovec*, int);
  int (*close)(int);
  int (*close_range)(unsigned, unsigned, int);
  int (*dup2)(int, int);
  int (*dup3)(int, int, int);
  int (*getaddrinfo)(const char*, const char*, const addrinfo*, addrinfo**);
  void (*freeaddrinfo)(addrinfo*);
};

RealFunctions real;
std::atomic<bool> resolved{false};

template <typename Function>
void Find(Function& slot, const char* name) {
  slot = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void ResolveReal() {
  if (resolved.load(std::memory_order_acquire)) return;
  // Two threads racing here store the same values.
  Find(real.socket, "socket");
  Find(real.connect, "connect");
  Find(real.getsockopt, "getsockopt");
  Find(real.send, "send");
  Find(real.sendto, "sendto");
  Find(real.sendmsg, "sendmsg");
  Find(real.write, "write");
  Find(real.writev, "writev");
  Find(real.recv, "recv");
  Find(real.recvfrom, "recvfrom");
  Find(real.recvmsg, "recvmsg");
  Find(real.read, "read");
  Find(real.readv, "readv");
  Find(real.close, "close");
  Find(real.close_range, "close_range");
  Find(real.dup2, "dup2");
  Find(real.dup3, "dup3");
  Find(real.getaddrinfo, "getaddrinfo");
  Find(real.freeaddrinfo, "freeaddrinfo");
  resolved.store(true, std::memory_order_release);
}

inline const RealFunctions& Real() {
  if (__builtin_expect(!resolved.load(std::memory_order_acquire), 0)) ResolveReal();
  return real;
}

int64_t NowTicks() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// ---------------------------------------------------------------------------------------
// Tracked sockets: one byte per descriptor, read with one relaxed load on every call.

constexpr int kMaxTrackedFd = 65536;
constexpr uint8_t kTracked = 1;
constexpr uint8_t kConnectPending = 2;

std::atomic<uint8_t> fdState[kMaxTrackedFd];

inline bool IsTracked(int fd) {
  return static_cast<unsigned>(fd) < static_cast<unsigned>(kMaxTrackedFd) &&
         fdState[fd].load(std::memory_order_relaxed) != 0;
}

// How many of the current exchange's first bytes each direction has shown the engine. It
// keeps only the first kMaxData bytes of a request and of its response, so later data
// travels as its length alone. A send after data came starts the next exchange, as it
// does for the engine.
std::atomic<uint32_t> sentShown[kMaxTrackedFd];
std::atomic<uint32_t> receivedShown[kMaxTrackedFd];

void StartExchange(int fd) {
  sentShown[fd].store(0, std::memory_order_relaxed);
  receivedShown[fd].store(0, std::memory_order_relaxed);
}

// Of `copied` first bytes of a send, how many the engine still keeps.
size_t ShowSent(int fd, size_t copied) {
  if (receivedShown[fd].load(std::memory_order_relaxed) != 0) StartExchange(fd);
  const uint32_t shown = sentShown[fd].load(std::memory_order_relaxed);
  const size_t show = copied < kMaxData - shown ? copied : kMaxData - shown;
  sentShown[fd].store(shown + static_cast<uint32_t>(show), std::memory_order_relaxed);
  return show;
}

// Of a receive of `moved` bytes (not 0), how many the engine still keeps.
size_t ShowReceived(int fd, size_t moved) {
  const uint32_t shown = receivedShown[fd].load(std::memory_order_relaxed);
  const size_t show = moved < kMaxData - shown ? moved : kMaxData - shown;
  receivedShown[fd].store(shown + static_cast<uint32_t>(show), std::memory_order_relaxed);
  return show;
}

// Set while this thread is inside our getaddrinfo: the resolver's own sockets (a DNS
// query over TCP) are not the browser's.
__thread bool insideLookup __attribute__((tls_model("initial-exec")));

// ---------------------------------------------------------------------------------------
// The engine's address and the process's event connection.

sockaddr_un serverAddress;
socklen_t serverAddressLength = 0;
std::atomic<bool> configured{false};

std::atomic<int> eventFd{-1};
std::atomic<pid_t> eventPid{0};
std::atomic<uint64_t> eventsSent{0};
std::atomic<int64_t> retryAfter{0};
pthread_mutex_t connectLock = PTHREAD_MUTEX_INITIALIZER;
constexpr int64_t kRetryTicks = 1000000000;
constexpr int kEventBufferBytes = 4 << 20;

// Answers the program built itself, freed by our freeaddrinfo.
struct SynthesizedBlock {
  SynthesizedBlock* next;
  addrinfo* head;
};
SynthesizedBlock* synthesized = nullptr;
pthread_mutex_t synthesizedLock = PTHREAD_MUTEX_INITIALIZER;

// The program's wishes, mapped once at load (a sandbox may forbid opening files later)
// and shared with every child forked after; null: ask about every head.
const SharedFlags* sharedFlags = nullptr;

void ReadConfiguration() {
  if (AddressOf(getenv(kSocketVariable), serverAddress, serverAddressLength)) {
    configured.store(true, std::memory_order_release);
  }
  if (const char* flagsPath = getenv(kFlagsVariable); flagsPath != nullptr && *flagsPath != '\0') {
    const int fd = open(flagsPath, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      void* mapped = mmap(nullptr, sizeof(SharedFlags), PROT_READ, MAP_SHARED, fd, 0);
      Real().close(fd);
      if (mapped != MAP_FAILED) sharedFlags = static_cast<const SharedFlags*>(mapped);
    }
  }
}

bool HeadsAsked() { return sharedFlags == nullptr || __atomic_load_n(&sharedFlags->askHeads, __ATOMIC_ACQUIRE) != 0; }

// A child made by fork() (atfork handler ran) owns a copy of the parent's connection.
void AfterForkInChild() {
  pthread_mutex_init(&connectLock, nullptr);
  pthread_mutex_init(&synthesizedLock, nullptr);
  const int inherited = eventFd.exchange(-1);
  if (inherited >= 0) Real().close(inherited);
  eventsSent.store(0);
  retryAfter.store(0);
  eventPid.store(getpid());
}

// A child made by a raw clone (no atfork handlers) is seen by its new pid. The inherited
// descriptor may already be closed and its number reused, so it is only forgotten.
void ForgetConnectionOfOtherProcess(pid_t self) {
  if (eventPid.load(std::memory_order_relaxed) == self) return;
  eventFd.store(-1);
  eventsSent.store(0);
  retryAfter.store(0);
  eventPid.store(self);
}

int ConnectToServer() {
  const int fd = Real().socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (Real().connect(fd, reinterpret_cast<const sockaddr*>(&serverAddress), serverAddressLength) != 0) {
    Real().close(fd);
    return -1;
  }
  return fd;
}

// The event connection, made on first use; -1 while the engine cannot be reached.
int EventConnection() {
  ForgetConnectionOfOtherProcess(getpid());
  int fd = eventFd.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  const int64_t now = NowTicks();
  if (now < retryAfter.load(std::memory_order_relaxed)) return -1;
  pthread_mutex_lock(&connectLock);
  fd = eventFd.load();
  if (fd < 0) {
    fd = ConnectToServer();
    if (fd >= 0) {
      // Events are dropped when the engine falls behind: room for a few seconds of a busy
      // page while a loaded machine keeps its reader waiting (the kernel caps the size).
      const int room = kEventBufferBytes;
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
      eventFd.store(fd, std::memory_order_release);
    } else {
      retryAfter.store(now + kRetryTicks);
    }
  }
  pthread_mutex_unlock(&connectLock);
  return fd;
}

// One outgoing packet laid out for sendmsg: the header, then `lead` when there is one, then
// `parts`; the header's length counts everything after it. Not copyable: the message points
// into the packet itself.
class Packet {
 public:
  Packet(uint16_t type, int fd, int64_t ticks, const iovec* lead, const iovec* parts, int partCount) {
    size_t length = 0;
    int count = 1;
    if (lead != nullptr) {
      iov_[count++] = *lead;
      length += lead->iov_len;
    }
    for (int i = 0; i < partCount; ++i) {
      iov_[count++] = parts[i];
      length += parts[i].iov_len;
    }
    header_ = MakeHeader(type, static_cast<uint32_t>(length), fd, ticks);
    iov_[0] = {&header_, sizeof(header_)};
    message_.msg_iov = iov_;
    message_.msg_iovlen = static_cast<size_t>(count);
  }
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  const msghdr* message() const { return &message_; }

 private:
  Header header_{};
  iovec iov_[6];
  msghdr message_{};
};

// Sends one event without waiting; dropped when the engine is full, slow or gone.
void SendEvent(uint16_t type, int fd, int64_t ticks, const iovec* parts, int partCount) {
  if (!configured.load(std::memory_order_acquire)) return;
  const int connection = EventConnection();
  if (connection < 0) return;
  const Packet packet(type, fd, ticks, nullptr, parts, partCount);
  const int saved = errno;
  if (Real().sendmsg(connection, packet.message(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
    eventsSent.fetch_add(1, std::memory_order_acq_rel);
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
    // The engine went away. The descriptor is left open: another thread may be about
    // to write to it, and a closed number could be reused by the browser's own socket.
    int expected = connection;
    eventFd.compare_exchange_strong(expected, -1);
    retryAfter.store(NowTicks() + kRetryTicks);
  }
  errno = saved;
}

void SendEvent(uint16_t type, int fd, int64_t ticks) { SendEvent(type, fd, ticks, nullptr, 0); }

// Asks the engine on a connection of its own and waits at most kAnswerTimeoutMs. Returns
// the answer's payload length (payload copied to `answer`), or -1: pass through.
ssize_t Ask(uint16_t type, int fd, int64_t ticks, const iovec* parts, int partCount, uint16_t answerType,
            uint8_t* answer, size_t answerCapacity) {
  if (!configured.load(std::memory_order_acquire)) return -1;
  ForgetConnectionOfOtherProcess(getpid());
  const int64_t deadline = NowTicks() + static_cast<int64_t>(kAnswerTimeoutMs) * 1000000;
  const int saved = errno;
  ssize_t result = -1;
  const int connection = ConnectToServer();
  if (connection >= 0) {
    QuestionPayload question{eventsSent.load(std::memory_order_acquire)};
    const iovec questionPart = {&question, sizeof(question)};
    const Packet packet(type, fd, ticks, &questionPart, parts, partCount);
    if (Real().sendmsg(connection, packet.message(), MSG_NOSIGNAL) >= 0) {
      for (;;) {
        const int64_t left = deadline - NowTicks();
        if (left <= 0) break;
        pollfd wait{connection, POLLIN, 0};
        const int ready = poll(&wait, 1, static_cast<int>((left + 999999) / 1000000));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        Header reply{};
        iovec in[2] = {{&reply, sizeof(reply)}, {answer, answerCapacity}};
        msghdr received{};
        received.msg_iov = in;
        received.msg_iovlen = 2;
        const ssize_t got = Real().recvmsg(connection, &received, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got >= static_cast<ssize_t>(sizeof(reply)) && (received.msg_flags & MSG_TRUNC) == 0 &&
            reply.magic == kMagic && reply.version == kVersion && reply.type == answerType &&
            reply.length == static_cast<size_t>(got) - sizeof(reply)) {
          result = static_cast<ssize_t>(reply.length);
        }
        break;
      }
    }
    Real().close(connection);
  }
  errno = saved;
  return result;
}

// ---------------------------------------------------------------------------------------
// Socket events.

// A TCP socket still sending its SYN has no peer yet.
bool HasPeer(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof(peer);
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

void MarkEstablished(int fd, int64_t ticks) {
  const uint8_t before = fdState[fd].fetch_and(static_cast<uint8_t>(~kConnectPending));
  if ((before & kConnectPending) != 0) SendEvent(kConnected, fd, ticks);
}

// Copies the first bytes of an I/O vector; returns how many.
size_t Gather(const iovec* iov, int count, size_t total, uint8_t* out, size_t capacity) {
  size_t copied = 0;
  for (int i = 0; i < count && copied < capacity && copied < total; ++i) {
    size_t take = iov[i].iov_len;
    if (take > capacity - copied) take = capacity - copied;
    if (take > total - copied) take = total - copied;
    if (take != 0 && iov[i].iov_base != nullptr) memcpy(out + copied, iov[i].iov_base, take);
    copied += take;
  }
  return copied;
}

size_t TotalLength(const iovec* iov, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  return total;
}

// `shown` (at most kMaxData): how many of the first bytes travel with the length.
void ReportData(uint16_t type, int fd, int64_t ticks, const iovec* iov, int count, size_t moved, size_t shown) {
  uint8_t first[kMaxData];
  const size_t copied = Gather(iov, count, moved, first, shown);
  DataPayload payload{static_cast<uint32_t>(moved > UINT32_MAX ? UINT32_MAX : moved)};
  const iovec parts[2] = {{&payload, sizeof(payload)}, {first, copied}};
  SendEvent(type, fd, ticks, parts, 2);
}

// A send on a tracked socket. `realSend` sends an I/O vector. A plain-HTTP request head
// is shown to the engine first, which records the send and may rewrite the head (same
// length); other data is reported after it went out.
template <typename RealSend>
ssize_t TrackedSend(int fd, const iovec* iov, int count, RealSend realSend) {
  const int64_t ticks = NowTicks();
  const size_t total = TotalLength(iov, count);
  uint8_t first[kMaxData];
  const size_t copied = Gather(iov, count, total, first, sizeof(first));
  constexpr int kMaxRewrittenParts = 64;
  if (copied > 0 && count < kMaxRewrittenParts && HeadsAsked() && LooksLikeRequestHead(first, copied)) {
    DataPayload payload{static_cast<uint32_t>(total > UINT32_MAX ? UINT32_MAX : total)};
    const iovec parts[2] = {{&payload, sizeof(payload)}, {first, copied}};
    uint8_t answer[sizeof(HeadAnswerPayload) + kMaxData];
    const ssize_t length = Ask(kRequestHead, fd, ticks, parts, 2, kHeadAnswer, answer, sizeof(answer));
    if (length >= static_cast<ssize_t>(sizeof(HeadAnswerPayload))) {
      // The engine was shown the whole head.
      ShowSent(fd, copied);
      HeadAnswerPayload verdict{};
      memcpy(&verdict, answer, sizeof(verdict));
      const size_t rewritten = static_cast<size_t>(length) - sizeof(verdict);
      ssize_t sent;
      if (verdict.changed == 1 && rewritten == copied) {
        // The rewritten first part, then the caller's bytes after it.
        iovec changed[kMaxRewrittenParts + 1];
        int parts = 0;
        changed[parts++] = {answer + sizeof(verdict), rewritten};
        size_t skip = rewritten;
        for (int i = 0; i < count; ++i) {
          if (skip >= iov[i].iov_len) {
            skip -= iov[i].iov_len;
            continue;
          }
          changed[parts++] = {static_cast<uint8_t*>(iov[i].iov_base) + skip, iov[i].iov_len - skip};
          skip = 0;
        }
        sent = realSend(changed, parts);
      } else {
        sent = realSend(iov, count);
      }
      if (sent > 0) fdState[fd].fetch_and(static_cast<uint8_t>(~kConnectPending));
      return sent;
    }
    // No answer: the head goes out unchanged and is reported like any data.
  }
  const ssize_t sent = realSend(iov, count);
  if (sent > 0) {
    const int saved = errno;
    // The engine's send completes a connect that never reported.
    fdState[fd].fetch_and(static_cast<uint8_t>(~kConnectPending));
    const iovec part = {first, copied};
    const size_t moved = static_cast<size_t>(sent);
    ReportData(kSend, fd, ticks, &part, 1, moved, ShowSent(fd, copied < moved ? copied : moved));
    errno = saved;
  }
  return sent;
}

void TrackedReceived(int fd, const iovec* iov, int count, ssize_t received) {
  if (received <= 0) return;
  const int saved = errno;
  const int64_t ticks = NowTicks();
  MarkEstablished(fd, ticks);
  const size_t moved = static_cast<size_t>(received);
  ReportData(kRecv, fd, ticks, iov, count, moved, ShowReceived(fd, moved));
  errno = saved;
}

void TrackedClose(int fd) {
  if (fd == eventFd.load(std::memory_order_relaxed)) {
    int expected = fd;
    eventFd.compare_exchange_strong(expected, -1);
  }
  if (!IsTracked(fd)) return;
  const int saved = errno;
  SendEvent(kClose, fd, NowTicks());
  fdState[fd].store(0);
  errno = saved;
}

// ---------------------------------------------------------------------------------------
// Answers the program built itself, freed by our freeaddrinfo.

struct SynthesizedEntry {
  addrinfo info;
  sockaddr_in address;
};

uint16_t NumericPort(const char* service) {
  if (service == nullptr) return 0;
  char* end = nullptr;
  const unsigned long port = strtoul(service, &end, 10);
  return end != service && *end == '\0' && port < 65536 ? static_cast<uint16_t>(port) : 0;
}

// A chain of IPv4 entries in the given order; null when out of memory.
addrinfo* Synthesize(const uint32_t* addresses, size_t count, const char* name, const char* service,
                     const addrinfo* hints) {
  const bool canonical = hints != nullptr && (hints->ai_flags & AI_CANONNAME) != 0;
  const size_t nameSize = canonical ? strlen(name) + 1 : 0;
  const size_t size = sizeof(SynthesizedBlock) + count * sizeof(SynthesizedEntry) + nameSize;
  auto* block = static_cast<SynthesizedBlock*>(calloc(1, size));
  if (block == nullptr) return nullptr;
  auto* entries = reinterpret_cast<SynthesizedEntry*>(block + 1);
  char* canonicalName = reinterpret_cast<char*>(entries + count);
  if (canonical) memcpy(canonicalName, name, nameSize);
  for (size_t i = 0; i < count; ++i) {
    SynthesizedEntry& entry = entries[i];
    entry.address.sin_family = AF_INET;
    entry.address.sin_port = htons(NumericPort(service));
    entry.address.sin_addr.s_addr = addresses[i];
    entry.info.ai_family = AF_INET;
    entry.info.ai_socktype = hints != nullptr ? hints->ai_socktype : 0;
    entry.info.ai_protocol = hints != nullptr ? hints->ai_protocol : 0;
    entry.info.ai_addrlen = sizeof(sockaddr_in);
    entry.info.ai_addr = reinterpret_cast<sockaddr*>(&entry.address);
    entry.info.ai_canonname = i == 0 && canonical ? canonicalName : nullptr;
    entry.info.ai_next = i + 1 < count ? &entries[i + 1].info : nullptr;
  }
  block->head = &entries[0].info;
  pthread_mutex_lock(&synthesizedLock);
  block->next = synthesized;
  synthesized = block;
  pthread_mutex_unlock(&synthesizedLock);
  return block->head;
}

bool FreeSynthesized(addrinfo* head) {
  pthread_mutex_lock(&synthesizedLock);
  SynthesizedBlock** link = &synthesized;
  while (*link != nullptr && (*link)->head != head) link = &(*link)->next;
  SynthesizedBlock* found = *link;
  if (found != nullptr) *link = found->next;
  pthread_mutex_unlock(&synthesizedLock);
  free(found);
  return found != nullptr;
}

void ReportLookupDone(uint64_t token, int result, const uint32_t* addresses, size_t count, const char* canonical) {
  LookupDonePayload done{};
  done.token = token;
  done.result = result;
  done.addressCount = static_cast<uint16_t>(count);
  const size_t canonicalLength = canonical != nullptr ? strnlen(canonical, kMaxName) : 0;
  done.canonicalLength = static_cast<uint16_t>(canonicalLength);
  const iovec parts[3] = {{&done, sizeof(done)},
                          {const_cast<uint32_t*>(addresses), count * sizeof(uint32_t)},
                          {const_cast<char*>(canonical), canonicalLength}};
  SendEvent(kLookupDone, -1, NowTicks(), parts, 3);
}

int HookedLookup(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  const int64_t ticks = NowTicks();
  const size_t nameLength = strnlen(node, kMaxName);
  uint8_t answer[sizeof(LookupAnswerPayload) + kMaxName + kMaxAddresses * 4];
  const iovec parts[1] = {{const_cast<char*>(node), nameLength}};
  const ssize_t length =
      nameLength < kMaxName ? Ask(kLookupStart, -1, ticks, parts, 1, kLookupAnswer, answer, sizeof(answer)) : -1;
  LookupAnswerPayload verdict{};
  if (length < static_cast<ssize_t>(sizeof(verdict))) return Real().getaddrinfo(node, service, hints, result);
  memcpy(&verdict, answer, sizeof(verdict));
  if (sizeof(verdict) + verdict.nameLength + verdict.addressCount * 4ul != static_cast<size_t>(length) ||
      verdict.nameLength >= kMaxName || verdict.addressCount > kMaxAddresses) {
    return Real().getaddrinfo(node, service, hints, result);
  }
  char renamed[kMaxName];
  memcpy(renamed, answer + sizeof(verdict), verdict.nameLength);
  renamed[verdict.nameLength] = '\0';
  uint32_t addresses[kMaxAddresses];
  memcpy(addresses, answer + sizeof(verdict) + verdict.nameLength, verdict.addressCount * 4ul);
  const char* name = verdict.verdict == kResolveRenamed && verdict.nameLength > 0 ? renamed : node;

  int code = 0;
  size_t count = 0;
  const char* canonical = nullptr;
  addrinfo* real = nullptr;
  if (verdict.verdict == kAnswered) {
    // The test's own name servers answered: their addresses are the whole result.
    count = verdict.addressCount;
    code = count == 0 ? EAI_NONAME : 0;
  } else {
    code = Real().getaddrinfo(name, service, hints, &real);
    for (addrinfo* entry = code == 0 ? real : nullptr; entry != nullptr && count < kMaxAddresses;
         entry = entry->ai_next) {
      if (entry == real) canonical = entry->ai_canonname;
      if (entry->ai_family != AF_INET || entry->ai_addr == nullptr || entry->ai_addrlen < sizeof(sockaddr_in)) {
        continue;
      }
      const uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
      bool seen = false;
      for (size_t i = 0; i < count; ++i) seen = seen || addresses[i] == address;
      if (!seen) addresses[count++] = address;
    }
  }
  // An address override is the whole answer, also for a name nothing else resolves.
  const bool overridden = verdict.overrideAddress != 0;
  if (overridden && count == 0) {
    addresses[count++] = verdict.overrideAddress;
    code = 0;
  }
  if (code == 0 && (verdict.verdict == kAnswered || overridden)) {
    uint32_t given[kMaxAddresses];
    for (size_t i = 0; i < count; ++i) given[i] = overridden ? verdict.overrideAddress : addresses[i];
    // One entry per distinct address is enough when all were replaced by the override.
    addrinfo* chain = Synthesize(given, overridden ? 1 : count, name, service, hints);
    if (chain == nullptr) code = EAI_MEMORY;
    *result = chain;
  } else if (code == 0) {
    *result = real;
    real = nullptr;
  }
  if (verdict.token != 0) ReportLookupDone(verdict.token, code, addresses, count, canonical);
  if (real != nullptr) Real().freeaddrinfo(real);
  return code;
}

__attribute__((constructor)) void LoadHook() {
  ResolveReal();
  ReadConfiguration();
  eventPid.store(getpid());
  pthread_atfork(nullptr, nullptr, AfterForkInChild);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The interposed functions.

HOOK_EXPORT int socket(int domain, int type, int protocol) {
  const int fd = Real().socket(domain, type, protocol);
  if (static_cast<unsigned>(fd) >= static_cast<unsigned>(kMaxTrackedFd)) return fd;
  const bool tcp = (domain == AF_INET || domain == AF_INET6) && (type & 0xf) == SOCK_STREAM &&
                   (protocol == 0 || protocol == IPPROTO_TCP);
  if (tcp && !insideLookup && configured.load(std::memory_order_acquire)) {
    StartExchange(fd);
    fdState[fd].store(kTracked);
    const int saved = errno;
    SendEvent(kSocketCreated, fd, NowTicks());
    errno = saved;
  } else {
    // A number reused behind our back (closed by a call we do not see) starts clean.
    fdState[fd].store(0, std::memory_order_relaxed);
  }
  return fd;
}

HOOK_EXPORT int connect(int fd, const sockaddr* address, socklen_t length) {
  if (!IsTracked(fd) || address == nullptr) return Real().connect(fd, address, length);
  ConnectPayload payload{};
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    payload.family = AF_INET;
    payload.port = ntohs(v4->sin_port);
    memcpy(payload.address, &v4->sin_addr, 4);
  } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    payload.family = AF_INET6;
    payload.port = ntohs(v6->sin6_port);
    memcpy(payload.address, &v6->sin6_addr, 16);
  } else {
    return Real().connect(fd, address, length);
  }
  const iovec part = {&payload, sizeof(payload)};
  SendEvent(kConnect, fd, NowTicks(), &part, 1);
  fdState[fd].fetch_or(kConnectPending);
  const int result = Real().connect(fd, address, length);
  const int saved = errno;
  if (result == 0 || saved == EINPROGRESS) {
    sockaddr_storage local{};
    socklen_t localLength = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0) {
      LocalPortPayload port{};
      if (local.ss_family == AF_INET) port.port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
      if (local.ss_family == AF_INET6) port.port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
      const iovec portPart = {&port, sizeof(port)};
      if (port.port != 0) SendEvent(kLocalPort, fd, NowTicks(), &portPart, 1);
    }
  }
  if (result == 0) {
    MarkEstablished(fd, NowTicks());
  } else if (saved != EINPROGRESS && saved != EINTR) {
    fdState[fd].fetch_and(static_cast<uint8_t>(~kConnectPending));
  }
  errno = saved;
  return result;
}

HOOK_EXPORT int getsockopt(int fd, int level, int name, void* value, socklen_t* length) {
  const int result = Real().getsockopt(fd, level, name, value, length);
  if (result == 0 && IsTracked(fd) && level == SOL_SOCKET && name == SO_ERROR && value != nullptr &&
      length != nullptr && *length >= sizeof(int) &&
      (fdState[fd].load(std::memory_order_relaxed) & kConnectPending) != 0) {
    int error = 0;
    memcpy(&error, value, sizeof(error));
    const int saved = errno;
    // No error is also what a connect still in progress gives (the browser asks at once,
    // before it waits): only a socket with a peer is established.
    if (error != 0) {
      fdState[fd].fetch_and(static_cast<uint8_t>(~kConnectPending));
    } else if (HasPeer(fd)) {
      MarkEstablished(fd, NowTicks());
    }
    errno = saved;
  }
  return result;
}

HOOK_EXPORT ssize_t send(int fd, const void* buffer, size_t length, int flags) {
  if (!IsTracked(fd)) return Real().send(fd, buffer, length, flags);
  const iovec part = {const_cast<void*>(buffer), length};
  return TrackedSend(fd, &part, 1, [&](const iovec* iov, int count) {
    if (count == 1) return Real().send(fd, iov[0].iov_base, iov[0].iov_len, flags);
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(iov);
    message.msg_iovlen = static_cast<size_t>(count);
    return Real().sendmsg(fd, &message, flags);
  });
}

HOOK_EXPORT ssize_t sendto(int fd, const void* buffer, size_t length, int flags, const sockaddr* to,
                           socklen_t toLength) {
  if (!IsTracked(fd)) return Real().sendto(fd, buffer, length, flags, to, toLength);
  const iovec part = {const_cast<void*>(buffer), length};
  return TrackedSend(fd, &part, 1, [&](const iovec* iov, int count) {
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(to);
    message.msg_namelen = toLength;
    message.msg_iov = const_cast<iovec*>(iov);
    message.msg_iovlen = static_cast<size_t>(count);
    return Real().sendmsg(fd, &message, flags);
  });
}

HOOK_EXPORT ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  if (!IsTracked(fd) || message == nullptr) return Real().sendmsg(fd, message, flags);
  return TrackedSend(fd, message->msg_iov, static_cast<int>(message->msg_iovlen), [&](const iovec* iov, int count) {
    msghdr copy = *message;
    copy.msg_iov = const_cast<iovec*>(iov);
    copy.msg_iovlen = static_cast<size_t>(count);
    return Real().sendmsg(fd, &copy, flags);
  });
}

HOOK_EXPORT ssize_t write(int fd, const void* buffer, size_t length) {
  if (!IsTracked(fd)) return Real().write(fd, buffer, length);
  const iovec part = {const_cast<void*>(buffer), length};
  return TrackedSend(fd, &part, 1, [&](const iovec* iov, int count) {
    if (count == 1) return Real().write(fd, iov[0].iov_base, iov[0].iov_len);
    return Real().writev(fd, iov, count);
  });
}

HOOK_EXPORT ssize_t writev(int fd, const iovec* iov, int count) {
  if (!IsTracked(fd) || iov == nullptr || count <= 0) return Real().writev(fd, iov, count);
  return TrackedSend(fd, iov, count,
                     [&](const iovec* parts, int partCount) { return Real().writev(fd, parts, partCount); });
}

HOOK_EXPORT ssize_t recv(int fd, void* buffer, size_t length, int flags) {
  const ssize_t received = Real().recv(fd, buffer, length, flags);
  if (IsTracked(fd) && (flags & MSG_PEEK) == 0) {
    const iovec part = {buffer, length};
    TrackedReceived(fd, &part, 1, received);
  }
  return received;
}

HOOK_EXPORT ssize_t recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* from, socklen_t* fromLength) {
  const ssize_t received = Real().recvfrom(fd, buffer, length, flags, from, fromLength);
  if (IsTracked(fd) && (flags & MSG_PEEK) == 0) {
    const iovec part = {buffer, length};
    TrackedReceived(fd, &part, 1, received);
  }
  return received;
}

HOOK_EXPORT ssize_t recvmsg(int fd, msghdr* message, int flags) {
  const ssize_t received = Real().recvmsg(fd, message, flags);
  if (IsTracked(fd) && message != nullptr && (flags & MSG_PEEK) == 0) {
    TrackedReceived(fd, message->msg_iov, static_cast<int>(message->msg_iovlen), received);
  }
  return received;
}

HOOK_EXPORT ssize_t read(int fd, void* buffer, size_t length) {
  const ssize_t received = Real().read(fd, buffer, length);
  if (IsTracked(fd)) {
    const iovec part = {buffer, length};
    TrackedReceived(fd, &part, 1, received);
  }
  return received;
}

HOOK_EXPORT ssize_t readv(int fd, const iovec* iov, int count) {
  const ssize_t received = Real().readv(fd, iov, count);
  if (IsTracked(fd) && iov != nullptr) TrackedReceived(fd, iov, count, received);
  return received;
}

HOOK_EXPORT int close(int fd) {
  TrackedClose(fd);
  return Real().close(fd);
}

HOOK_EXPORT int close_range(unsigned first, unsigned last, int flags) {
  if ((flags & CLOSE_RANGE_CLOEXEC) == 0) {
    const unsigned end = last < static_cast<unsigned>(kMaxTrackedFd) ? last : kMaxTrackedFd - 1;
    for (unsigned fd = first; fd <= end; ++fd) TrackedClose(static_cast<int>(fd));
    int ours = eventFd.load();
    if (ours >= 0 && static_cast<unsigned>(ours) >= first && static_cast<unsigned>(ours) <= last) {
      eventFd.compare_exchange_strong(ours, -1);
    }
  }
  if (Real().close_range == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return Real().close_range(first, last, flags);
}

HOOK_EXPORT int dup2(int from, int to) {
  // The target is closed by the call when it was open.
  if (from != to) TrackedClose(to);
  return Real().dup2(from, to);
}

HOOK_EXPORT int dup3(int from, int to, int flags) {
  if (from != to) TrackedClose(to);
  return Real().dup3(from, to, flags);
}

HOOK_EXPORT int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  // Numeric names and IPv6-only questions are not lookups the engine changes.
  if (node == nullptr || result == nullptr || insideLookup || !configured.load(std::memory_order_acquire) ||
      (hints != nullptr && ((hints->ai_flags & AI_NUMERICHOST) != 0 || hints->ai_family == AF_INET6))) {
    return Real().getaddrinfo(node, service, hints, result);
  }
  in6_addr numeric{};
  if (inet_pton(AF_INET, node, &numeric) == 1 || inet_pton(AF_INET6, node, &numeric) == 1) {
    return Real().getaddrinfo(node, service, hints, result);
  }
  insideLookup = true;
  const int code = HookedLookup(node, service, hints, result);
  insideLookup = false;
  return code;
}

HOOK_EXPORT void freeaddrinfo(addrinfo* head) {
  if (head == nullptr) return;
  if (!FreeSynthesized(head)) Real().freeaddrinfo(head);
}
