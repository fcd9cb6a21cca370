/*
 * Runs the engine's side of the preload library. Start listens on a fresh abstract SOCK_SEQPACKET
 * address (optionally inside another network namespace), maps a shared flags file and starts one
 * serving thread and four workers. The serving thread polls the wake eventfd, the listener and
 * every accepted connection, and applies each decoded event to the engine in arrival order. A
 * question's connection leaves the poll set: the events its process sent before it are drained
 * first, then a worker answers it once and closes it. connections_ and eventConnectionOf_ belong
 * to the serving thread alone; the question queue sits under questionsLock_; local ports and
 * pending lookups sit under stateLock_, because workers and LocalPortOf reach them from other
 * threads.
 */
#include "hook/hook_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "net/socket_events.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace hook {

using namespace hook_protocol;

namespace {

// Threads that answer questions; while each is blocked in the engine, further questions wait in
// questions_.
constexpr int kWorkers = 4;
// Caps the packets read from one connection per poll round, so that a busy process cannot starve
// the others; whatever is left keeps POLLIN set and is read on the next round.
constexpr int kPacketsPerWake = 64;
// Lookups whose end never comes (the process died) are forgotten past this many.
constexpr size_t kMaxPendingLookups = 4096;
// A send or receive larger than this is counted as this much.
constexpr uint32_t kMaxCountedLength = 64u << 20;

// The pid and 8 random bytes in hex keep two servers, or a restarted one, from sharing a name; if
// getrandom comes up short, clock ticks fill the bytes instead.
std::string RandomName() {
  uint8_t bytes[8] = {};
  if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
    const int64_t now = platform::NowTicks();
    std::memcpy(bytes, &now, sizeof(bytes));
  }
  char text[64];
  std::snprintf(text, sizeof(text), "@loadprobe-hook-%d-%02x%02x%02x%02x%02x%02x%02x%02x", getpid(), bytes[0], bytes[1],
                bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7]);
  return text;
}

// The bytes of a send or receive at their full length: the first ones as they came, the
// rest (never carried) as zeros, so that the trackers count and scan the real length.
std::vector<uint8_t> FullLength(const HookMessage& message) {
  // Example: totalLength 100000 with 10240 bytes carried gives a 100000-byte buffer whose first
  // 10240 bytes are real; a length above 64 MiB counts as 64 MiB, and the max with data.size()
  // keeps the memcpy in bounds when totalLength is smaller than what was carried.
  const size_t length = std::max<size_t>(std::min(message.totalLength, kMaxCountedLength), message.data.size());
  std::vector<uint8_t> buffer(length, 0);
  std::memcpy(buffer.data(), message.data.data(), message.data.size());
  return buffer;
}

}  // namespace

// Filesystem errors land in the error_code, so nothing here throws; a missing library gives an
// empty string, which StartForBrowser logs.
std::string HookLibraryPath() {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    const fs::path beside = program.parent_path() / "libloadprobe_hook.so";
    if (fs::exists(beside, error)) return beside.string();
  }
#ifdef LOADPROBE_HOOK_LIBRARY
  if (fs::exists(LOADPROBE_HOOK_LIBRARY, error)) return LOADPROBE_HOOK_LIBRARY;
#endif
  return {};
}

HookServer::HookServer(EngineSource engine) : engine_(std::move(engine)) {}

HookServer::~HookServer() {
  Stop();
  // The mapping is released only here and not in Stop, so AskForRequestHeads stays valid until the
  // server is destroyed.
  if (flags_ != nullptr) munmap(flags_, sizeof(SharedFlags));
}

// A socket made in `networkNamespace` (-1: this thread's own). A thread of its own enters
// the namespace, so that no other thread of the program changes its network.
int SocketIn(int networkNamespace, int& error) {
  const auto make = [&] {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // errno is captured at the moment of failure, because when this runs on the helper thread the
    // caller's errno is a different variable.
    error = fd < 0 ? errno : 0;
    return fd;
  };
  if (networkNamespace < 0) return make();
  int fd = -1;
  // setns affects only this short-lived thread; the socket keeps the namespace it was made in
  // after the thread exits. If setns fails, fd stays -1 and error holds setns's errno.
  std::thread([&] {
    if (setns(networkNamespace, CLONE_NEWNET) != 0) {
      error = errno;
      return;
    }
    fd = make();
  }).join();
  return fd;
}

bool HookServer::Start(std::string& error, int networkNamespace) {
  socketName_ = RandomName();
  sockaddr_un address{};
  socklen_t length = 0;
  AddressOf(socketName_.c_str(), address, length);
  int socketError = 0;
  listenFd_ = SocketIn(networkNamespace, socketError);
  // Restores the socket's errno, so that strerror below names the socket failure when listenFd_ <
  // 0; the later calls set errno themselves when they fail.
  errno = socketError;
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listenFd_ < 0 || wakeFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listenFd_, 128) != 0) {
    error = std::string("hook socket: ") + std::strerror(errno);
    if (listenFd_ >= 0) close(listenFd_);
    if (wakeFd_ >= 0) close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
    return false;
  }
  // A flags file that cannot be made does not fail the start: the library then asks about every
  // head.
  CreateFlags();
  server_ = std::thread([this] { Serve(); });
  for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { Work(); });
  return true;
}

void HookServer::CreateFlags() {
  if (flags_ != nullptr) munmap(flags_, sizeof(SharedFlags));  // a server started again
  flags_ = nullptr;
  const std::string folder = platform::RuntimeDirectory();
  if (folder.empty()) return;
  std::string path = folder + "/hook-flags-XXXXXX";
  // mkostemp picks a unique name; ftruncate fills the file with zeros, so askHeads starts off, and
  // MAP_SHARED lets the library's read-only mapping see every later store.
  const int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return;
  void* mapped = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(sizeof(SharedFlags))) == 0) {
    mapped = mmap(nullptr, sizeof(SharedFlags), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  // The descriptor is no longer needed once mapped; the mapping keeps the file's contents
  // reachable.
  close(fd);
  if (mapped == MAP_FAILED) {
    unlink(path.c_str());
    return;
  }
  flags_ = static_cast<SharedFlags*>(mapped);
  flagsPath_ = std::move(path);
}

void HookServer::AskForRequestHeads(bool ask) {
  // This release store pairs with the library's acquire load in HeadsAsked.
  if (flags_ != nullptr) __atomic_store_n(&flags_->askHeads, ask ? 1 : 0, __ATOMIC_RELEASE);
}

bool HookServer::StartForBrowser(std::vector<std::pair<std::string, std::string>>& environment, int networkNamespace) {
  const std::string library = HookLibraryPath();
  if (library.empty()) {
    platform::Log(
        "[VeltraneExe] - Hook library libloadprobe_hook.so not found: sockets and name lookups are not tracked\n");
    return false;
  }
  // LD_PRELOAD splits its list at spaces and colons.
  if (library.find_first_of(" :") != std::string::npos) {
    platform::Log(
        "[VeltraneExe] - Hook library path %s cannot be preloaded: sockets and name lookups are not tracked\n",
        library.c_str());
    return false;
  }
  std::string error;
  if (!Start(error, networkNamespace)) {
    platform::Log("[VeltraneExe] - Hook server not started (%s): sockets and name lookups are not tracked\n",
                  error.c_str());
    return false;
  }
  // The library is put first in LD_PRELOAD and any existing value follows after a colon; the flags
  // variable is only set when the file was made.
  environment.emplace_back(kSocketVariable, socketName_);
  if (!flagsPath_.empty()) environment.emplace_back(kFlagsVariable, flagsPath_);
  const char* preload = getenv("LD_PRELOAD");
  environment.emplace_back("LD_PRELOAD", preload != nullptr && *preload != '\0' ? library + ":" + preload : library);
  return true;
}

void HookServer::Stop() {
  // Nothing to do when the server never started or has already stopped.
  if (!server_.joinable()) return;
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof(one));
  // The serving thread is joined before stopping_ is set, so no question can be queued after the
  // workers are told to finish.
  server_.join();
  {
    std::lock_guard lock(questionsLock_);
    stopping_ = true;
  }
  questionsReady_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  for (const Question& question : questions_) close(question.fd);
  questions_.clear();
  for (const auto& [fd, connection] : connections_) close(fd);
  connections_.clear();
  eventConnectionOf_.clear();
  close(listenFd_);
  close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
  // The file goes now; the mapping stays until the server does, since the engine may
  // still change its wishes from another thread while the program ends.
  if (!flagsPath_.empty()) unlink(flagsPath_.c_str());
  flagsPath_.clear();
}

bool HookServer::LocalPortOf(int64_t socket, uint16_t& port) {
  std::lock_guard lock(stateLock_);
  const auto found = localPorts_.find(socket);
  if (found == localPorts_.end()) return false;
  port = found->second;
  return true;
}

void HookServer::Serve() {
  std::vector<pollfd> fds;
  // The poll set is rebuilt every round, because Accept, Drop and question hand-over change
  // connections_ while the previous round is handled.
  for (;;) {
    fds.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (const auto& [fd, connection] : connections_) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      platform::Log("[Veltrane] - Hook server stopped: %s\n", std::strerror(errno));
      return;
    }
    // The wake descriptor is checked first, so Stop wins over packets still waiting.
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) Accept();
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      // Drained or handed over while another connection's question was read.
      for (int packets = 0; packets < kPacketsPerWake; ++packets) {
        // Looked up again for each packet: ReadPacket may erase the connection (a drop or a
        // question), and DrainEvents may have read from it already.
        const auto connection = connections_.find(fd);
        if (connection == connections_.end() || !ReadPacket(fd, connection->second)) break;
      }
    }
  }
}

void HookServer::Accept() {
  for (;;) {
    // The listener is nonblocking, so this loop takes every pending connection and ends at EAGAIN.
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    ucred peer{};
    socklen_t length = sizeof(peer);
    // Only our own user's processes may feed the engine.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != geteuid()) {
      platform::Log("[Veltrane] - Hook connection refused: process %d of user %u\n", peer.pid, peer.uid);
      close(fd);
      continue;
    }
    // A new connection becomes its process's event connection only when its first event arrives.
    connections_[fd] = Connection{peer.pid, 0};
  }
}

void HookServer::Drop(int fd, const char* reason) {
  const auto found = connections_.find(fd);
  if (found == connections_.end()) return;
  if (reason != nullptr) {
    platform::Log("[Veltrane] - Hook message refused (%s) from process %d; connection closed\n", reason,
                  found->second.pid);
  }
  const auto events = eventConnectionOf_.find(found->second.pid);
  // Only removed when this fd is the registered one, so a newer event connection of the same
  // process survives.
  if (events != eventConnectionOf_.end() && events->second == fd) eventConnectionOf_.erase(events);
  connections_.erase(found);
  close(fd);
}

bool HookServer::ReadPacket(int fd, Connection& connection) {
  // One byte more than the largest message, so that an oversized packet shows up as got >
  // kMaxMessage as well as through MSG_TRUNC.
  std::vector<uint8_t> packet(kMaxMessage + 1);
  iovec part{packet.data(), packet.size()};
  msghdr received{};
  received.msg_iov = &part;
  received.msg_iovlen = 1;
  const ssize_t got = recvmsg(fd, &received, MSG_DONTWAIT);
  // EAGAIN means nothing is waiting and EINTR is retried on the next round; 0 means the peer
  // closed, which is dropped without a log line.
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return false;
  if (got <= 0) {
    Drop(fd, nullptr);
    return false;
  }
  if ((received.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(got) > kMaxMessage) {
    Drop(fd, "longer than any message");
    return false;
  }
  packet.resize(static_cast<size_t>(got));
  HookMessage message;
  std::string error;
  if (!DecodeMessage(packet, message, error)) {
    Drop(fd, error.c_str());
    return false;
  }
  const pid_t pid = connection.pid;
  if (message.IsQuestion()) {
    const auto events = eventConnectionOf_.find(pid);
    if (events != eventConnectionOf_.end() && events->second == fd) {
      Drop(fd, "question on the event connection");
      return false;
    }
    // Its connection is now the worker's: answered once, then closed.
    connections_.erase(fd);
    // Events are drained before the question is queued, so the engine has seen, for example, a
    // socket's connect before that socket's request head.
    DrainEvents(pid, message.eventsBefore);
    {
      std::lock_guard lock(questionsLock_);
      questions_.push_back(Question{fd, pid, std::move(packet)});
    }
    questionsReady_.notify_one();
    // False stops Serve from reading this fd again, since it is no longer in connections_.
    return false;
  }
  int& eventConnection = eventConnectionOf_[pid];
  if (eventConnection != fd) {
    // A process's newest event connection is the one its questions follow.
    eventConnection = fd;
    // eventsApplied counts events on this connection only; DrainEvents compares it with a
    // question's eventsBefore.
    connection.eventsApplied = 0;
  }
  ApplyEvent(pid, message);
  ++connection.eventsApplied;
  return true;
}

void HookServer::DrainEvents(pid_t pid, uint64_t eventsBefore) {
  // Events sent before the question are already waiting to be read; a dropped one never
  // counted.
  while (eventsBefore > 0) {
    // Each round reads one packet from the event connection. Example: eventsBefore 3 with 1
    // applied reads two more packets, or stops earlier when nothing is waiting.
    const auto events = eventConnectionOf_.find(pid);
    if (events != eventConnectionOf_.end()) {
      const auto connection = connections_.find(events->second);
      if (connection == connections_.end() || connection->second.eventsApplied >= eventsBefore) return;
      if (!ReadPacket(events->second, connection->second)) return;
      continue;
    }
    // The process's event connection may not have been read from yet.
    std::vector<int> unread;
    for (const auto& [fd, connection] : connections_) {
      if (connection.pid == pid) unread.push_back(fd);
    }
    bool progressed = false;
    for (int fd : unread) {
      const auto connection = connections_.find(fd);
      if (connection != connections_.end() && ReadPacket(fd, connection->second)) {
        progressed = true;
        break;
      }
    }
    if (!progressed) return;
  }
}

void HookServer::ApplyEvent(pid_t pid, const HookMessage& message) {
  // The pid goes in the high 32 bits and the fd in the low: pid 1200 with fd 7 gives (1200 << 32)
  // | 7.
  const int64_t socket = SocketKey(pid, message.header.fd);
  if (message.header.type == kLocalPort) {
    std::lock_guard lock(stateLock_);
    localPorts_[socket] = message.port;
    return;
  }
  if (message.header.type == kClose) {
    std::lock_guard lock(stateLock_);
    // Falls through so that the engine also sees the close.
    localPorts_.erase(socket);
  }
  if (message.header.type == kLookupDone) {
    FinishLookup(message);
    return;
  }
  CSocketEvents* engine = engine_();
  if (engine == nullptr) return;
  // The engine records the call at its stamped ticks, not at the time it was read here.
  platform::ScopedEventTime pinned(message.header.ticks);
  switch (message.header.type) {
    case kSocketCreated: engine->OnSocketCreate(socket); break;
    case kConnect: {
      // The trackers follow IPv4 servers; an IPv6 socket is followed by its data only.
      static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      uint32_t address = 0;
      if (message.family == AF_INET) {
        std::memcpy(&address, message.address, sizeof(address));
      } else if (std::memcmp(message.address, kMappedPrefix, sizeof(kMappedPrefix)) == 0) {
        std::memcpy(&address, message.address + 12, sizeof(address));
      } else {
        break;
      }
      engine->OnConnect(socket, address, message.port);
      break;
    }
    case kConnected: engine->OnConnected(socket); break;
    case kSend: {
      std::vector<uint8_t> buffer = FullLength(message);
      engine->OnSend(socket, buffer.size(), buffer.data());
      break;
    }
    case kRecv: {
      // The tracker keeps no more than the first kMaxData bytes of what it receives.
      const uint32_t length = std::min(message.totalLength, kMaxCountedLength);
      // Example: a 50000-byte receive with 10240 bytes carried reports length 50000 and passes
      // only those first 10240 bytes.
      std::vector<uint8_t> first(std::min<size_t>(length, kMaxData), 0);
      std::memcpy(first.data(), message.data.data(), std::min(first.size(), message.data.size()));
      engine->OnRecv(socket, length, first.data());
      break;
    }
    case kClose: engine->OnCloseSocket(socket); break;
    default: break;
  }
}

void HookServer::Work() {
  for (;;) {
    Question question;
    {
      std::unique_lock lock(questionsLock_);
      // A worker returns only when the queue is empty, so questions queued before Stop are still
      // answered.
      questionsReady_.wait(lock, [this] { return stopping_ || !questions_.empty(); });
      if (questions_.empty()) return;
      question = std::move(questions_.front());
      questions_.pop_front();
    }
    HookMessage message;
    std::string error;
    // Decoded again here; the serving thread decoded it only to tell that it was a question and to
    // drain its events.
    if (DecodeMessage(question.packet, message, error)) {
      const std::vector<uint8_t> answer = Answer(question.pid, message);
      // The asker waits with its own bound; a gone asker costs nothing.
      send(question.fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    close(question.fd);
  }
}

std::vector<uint8_t> HookServer::Answer(pid_t pid, const HookMessage& message) {
  // Every question that is not a lookup is treated as a request head.
  return message.header.type == kLookupStart ? AnswerLookup(message) : AnswerHead(pid, message);
}

std::vector<uint8_t> HookServer::AnswerLookup(const HookMessage& message) {
  const std::string asked(message.name);
  CSocketEvents* engine = engine_();
  if (engine == nullptr) return EncodeLookupAnswer(kResolveAsAsked, 0, 0, {}, {});
  platform::ScopedEventTime pinned(message.header.ticks);
  std::string name = asked;
  CDnsLookup* lookup = nullptr;
  std::vector<uint32_t> addresses;
  // The engine may change the name and fill the addresses; true means those addresses are the
  // whole result.
  const bool answered = engine->OnDnsLookupStart(name, lookup, addresses);
  uint32_t overrideAddress = 0;
  uint64_t token = 0;
  if (lookup != nullptr) {
    {
      // The record is read only while the engine still tracks it: a reset since the
      // lookup started has freed it.
      EngineGuard guard(engine->engineLock);
      // Token 0 tells the library that there is nothing to report when the lookup ends.
      if (!engine->TracksLookup(lookup)) return EncodeLookupAnswer(kResolveAsAsked, 0, 0, {}, {});
      overrideAddress = lookup->overrideAddress;
    }
    std::lock_guard lock(stateLock_);
    // Tokens start at 1, so 0 is never handed out.
    token = nextToken_++;
    lookups_[token] = PendingLookup{lookup, name};
    // lookups_ is ordered by token, so begin() is the oldest lookup; at 4097 entries the lowest
    // token is forgotten.
    if (lookups_.size() > kMaxPendingLookups) lookups_.erase(lookups_.begin());
  }
  // An engine answer wins; otherwise a changed name, for example "a" renamed to "b", gives
  // kResolveRenamed, and only that verdict carries the name.
  const LookupVerdict verdict = answered ? kAnswered : name != asked ? kResolveRenamed : kResolveAsAsked;
  return EncodeLookupAnswer(verdict, overrideAddress, token, verdict == kResolveRenamed ? name : std::string(),
                            addresses);
}

std::vector<uint8_t> HookServer::AnswerHead(pid_t pid, const HookMessage& message) {
  CSocketEvents* engine = engine_();
  if (engine == nullptr) return EncodeHeadAnswer({});
  platform::ScopedEventTime pinned(message.header.ticks);
  std::vector<uint8_t> buffer = FullLength(message);
  // OnSend may rewrite the buffer in place; only the carried first bytes can travel back.
  engine->OnSend(SocketKey(pid, message.header.fd), buffer.size(), buffer.data());
  const size_t carried = message.data.size();
  // An unchanged head is answered without data; a changed one returns exactly the carried length,
  // which the library requires.
  if (std::memcmp(buffer.data(), message.data.data(), carried) == 0) return EncodeHeadAnswer({});
  return EncodeHeadAnswer({buffer.data(), carried});
}

void HookServer::FinishLookup(const HookMessage& message) {
  PendingLookup pending;
  {
    std::lock_guard lock(stateLock_);
    const auto found = lookups_.find(message.token);
    // A missing token was either forgotten past kMaxPendingLookups or already finished.
    if (found == lookups_.end()) return;
    pending = std::move(found->second);
    lookups_.erase(found);
  }
  CSocketEvents* engine = engine_();
  // A failed lookup is removed from lookups_, but the engine receives no addresses for it.
  if (engine == nullptr || message.result != 0) return;
  // Held until the record is filled: a reset in between would free it.
  EngineGuard guard(engine->engineLock);
  // A reset since the lookup started took its record away.
  if (!engine->TracksLookup(pending.lookup)) return;
  platform::ScopedEventTime pinned(message.header.ticks);
  // The canonical name is tied to the name that was actually resolved, which may be the renamed
  // one.
  if (!message.name.empty()) engine->OnDnsCanonicalName(pending.name, std::string(message.name));
  for (uint32_t address : message.addresses) engine->OnDnsLookupAddress(pending.lookup, address);
  engine->OnDnsLookupDone(pending.lookup);
}

}  // namespace hook
