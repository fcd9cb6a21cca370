// The preload library in a real process (a probe program started with LD_PRELOAD)
// against a fake engine: what it reports, what it waits for, and that it passes calls
// through when the engine is gone or silent, across fork and exec.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hook/hook_messages.h"

namespace {

using namespace hook_protocol;
using Clock = std::chrono::steady_clock;

// One decoded message, flattened, with the sender's pid taken from the socket's peer credentials
// rather than from the message itself.
struct Received {
  pid_t pid = 0;
  uint16_t type = 0;
  std::string data;  // send/recv/head data, or the name
  uint16_t port = 0;
  uint64_t eventsBefore = 0;  // questions
  uint32_t totalLength = 0;   // send/recv/head: the bytes the call moved
  int64_t ticks = 0;          // the call's instant, CLOCK_MONOTONIC ns
};

// The engine's end, answering questions with `answer` (no answer when it returns empty).
class FakeEngine {
 public:
  using AnswerFunction = std::function<std::vector<uint8_t>(const hook::HookMessage&)>;
  // The name is unique per test process and per instance through counter_, so two engines alive in
  // one test never share an address. The serving thread starts last, once every member it reads is
  // set.
  explicit FakeEngine(AnswerFunction answer) : answer_(std::move(answer)) {
    name_ = "@loadprobe-hook-test-" + std::to_string(getpid()) + "-" + std::to_string(counter_++);
    sockaddr_un address{};
    socklen_t length = 0;
    AddressOf(name_.c_str(), address, length);
    // SEQPACKET keeps packet boundaries, so each recv in Read yields exactly one message. CLOEXEC
    // keeps the listener out of the spawned probe.
    listen_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    bind(listen_, reinterpret_cast<sockaddr*>(&address), length);
    listen(listen_, 16);
    thread_ = std::thread([this] { Serve(); });
  }
  // The serve loop notices stop_ within one 50 ms poll timeout. It is joined before any descriptor
  // is closed, so it never polls a closed one.
  ~FakeEngine() {
    stop_ = true;
    thread_.join();
    for (int fd : connections_) close(fd);
    close(listen_);
  }
  const std::string& name() const { return name_; }
  // Returns a copy taken under the lock, so a test can inspect it while the serving thread keeps
  // appending.
  std::vector<Received> Messages() {
    std::lock_guard lock(lock_);
    return messages_;
  }

 private:
  // The poll set is rebuilt on each pass, with the listener at index 0 and the connections after
  // it. A newly accepted connection is polled from the next pass on.
  void Serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (int fd : connections_) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents != 0) connections_.push_back(accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC));
      for (size_t i = 1; i < fds.size(); ++i) {
        // This loop walks the poll set, not connections_, so Read erasing a closed connection does
        // not disturb it.
        if (fds[i].revents != 0) Read(fds[i].fd);
      }
    }
  }
  void Read(int fd) {
    std::vector<uint8_t> packet(kMaxMessage);
    // MSG_DONTWAIT keeps a wake-up with nothing to read from blocking the serving thread. A
    // negative result simply returns.
    const ssize_t got = recv(fd, packet.data(), packet.size(), MSG_DONTWAIT);
    if (got <= 0) {
      // A zero-length read means the peer hung up. The connection is dropped from the poll set and
      // closed so it is not reported ready again on every pass.
      if (got == 0) std::erase(connections_, fd), close(fd);
      return;
    }
    packet.resize(static_cast<size_t>(got));
    hook::HookMessage message;
    std::string error;
    // On a decode failure ASSERT_TRUE records the failure and returns from Read, so that packet is
    // neither stored nor answered.
    ASSERT_TRUE(hook::DecodeMessage(packet, message, error)) << error;
    ucred peer{};
    socklen_t length = sizeof(peer);
    // The credentials are those of the process that made the connection. A forked child is told
    // apart from its parent only if it connects on its own.
    getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length);
    {
      std::lock_guard lock(lock_);
      // data holds the message's data when there is any, and the name otherwise, which is how a
      // lookup's asked name ends up in Received::data.
      messages_.push_back(Received{peer.pid, message.header.type,
                                   std::string(message.data.empty() ? message.name : message.data), message.port,
                                   message.eventsBefore, message.totalLength, message.header.ticks});
    }
    // Only questions are answered. An empty answer sends nothing, which leaves the library waiting
    // on its own bound, as the silent engine in the last test relies on.
    if (message.IsQuestion()) {
      const std::vector<uint8_t> answer = answer_(message);
      if (!answer.empty()) send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }

  static inline std::atomic<int> counter_{0};
  AnswerFunction answer_;
  std::string name_;
  int listen_ = -1;
  std::vector<int> connections_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<Received> messages_;
};

// A TCP socket listening on a free loopback port (set in `port`) with `backlog`.
int ListenOnLoopback(int backlog, int& port) {
  // With sin_port left 0, the kernel picks a free port at bind. getsockname reads it back. None of
  // these calls is checked.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  // Called with backlog 0 by FullListener, to get an accept queue that a single connection fills.
  listen(fd, backlog);
  return fd;
}

// A loopback HTTP server that keeps each request head it reads and answers 200 with a
// body of `bodyBytes`, for as long as the client sends heads on the connection.
class HeadServer {
 public:
  explicit HeadServer(size_t bodyBytes = 0) : reply_(Reply(bodyBytes)) {
    listen_ = ListenOnLoopback(16, port_);
    thread_ = std::thread([this] {
      for (;;) {
        // accept fails once the destructor shuts the listening socket down, which ends the thread.
        const int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        std::string received;
        char buffer[4096];
        // Reads until a blank line ends a head. Bytes past it stay in received, so pipelined heads
        // are split one at a time. A request body is never read.
        for (bool open = true; open;) {
          size_t end;
          while ((end = received.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t got = read(fd, buffer, sizeof(buffer));
            if (got <= 0) break;
            received.append(buffer, static_cast<size_t>(got));
          }
          // EOF or a read error left no complete head, so the connection is closed.
          if (end == std::string::npos) break;
          {
            std::lock_guard lock(lock_);
            // Each head is stored with its terminating blank line: end + 4 covers the four bytes
            // of "\r\n\r\n".
            heads_.push_back(received.substr(0, end + 4));
          }
          received.erase(0, end + 4);
          // Writes until the whole reply is out. A failed or zero write clears open, which also
          // ends the outer loop for this connection.
          for (size_t sent = 0; open && sent < reply_.size();) {
            const ssize_t wrote = write(fd, reply_.data() + sent, reply_.size() - sent);
            open = wrote > 0;
            sent += open ? static_cast<size_t>(wrote) : 0;
          }
        }
        close(fd);
      }
    });
  }
  ~HeadServer() {
    // The shutdown wakes the blocked accept. The join still waits for a connection in progress to
    // be closed by its client.
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
  }
  int port() const { return port_; }
  const std::string& reply() const { return reply_; }
  std::vector<std::string> Heads() {
    std::lock_guard lock(lock_);
    return heads_;
  }

 private:
  static std::string Reply(size_t bodyBytes) {
    std::string body(bodyBytes, '\0');
    // The body cycles through the letters: 28 bytes give "abc…z" followed by "ab", so any slice of
    // it shows where it came from.
    for (size_t i = 0; i < bodyBytes; ++i) body[i] = static_cast<char>('a' + i % 26);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodyBytes) + "\r\n\r\n" + body;
  }

  const std::string reply_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> heads_;
};

struct ProbeRun {
  int exitCode = -1;
  std::string output;
  std::chrono::milliseconds elapsed{0};
};

// `flagsPath`: the program's flags file for the library; empty: none.
ProbeRun RunProbe(const std::string& socketName, std::vector<std::string> arguments,
                  const std::string& flagsPath = "") {
  // argv[0] is the probe's path. HOOK_PROBE and HOOK_LIBRARY are macros holding paths.
  arguments.insert(arguments.begin(), HOOK_PROBE);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::string preload = std::string("LD_PRELOAD=") + HOOK_LIBRARY;
  std::string variable = std::string(kSocketVariable) + "=" + socketName;
  std::string flags = std::string(kFlagsVariable) + "=" + flagsPath;
  // The child's environment holds only these variables. With no flags path, the third entry is
  // nullptr and ends envp early, so the flags variable is absent rather than empty.
  char* envp[] = {preload.data(), variable.data(), flagsPath.empty() ? nullptr : flags.data(), nullptr};
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the child's stdout goes to the pipe. stderr is inherited.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const auto start = Clock::now();
  pid_t child = 0;
  EXPECT_EQ(posix_spawn(&child, HOOK_PROBE, &actions, nullptr, argv.data(), envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so that the read below sees EOF once every process holding the
  // child's stdout has closed it. elapsed therefore runs until output ends and the child is
  // reaped.
  close(out[1]);
  ProbeRun run;
  char buffer[512];
  ssize_t got;
  while ((got = read(out[0], buffer, sizeof(buffer))) > 0) run.output.append(buffer, static_cast<size_t>(got));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // A death by signal maps to 128 plus the signal, as shells do: SIGSEGV (11) gives 139.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// pid 0 selects every process.
std::vector<uint16_t> TypesOf(const std::vector<Received>& messages, pid_t pid = 0) {
  std::vector<uint16_t> types;
  for (const Received& m : messages) {
    if (pid == 0 || m.pid == pid) types.push_back(m.type);
  }
  return types;
}

// Events come in order on one connection, each question on its own: the events, and the
// question with the number of events its process had sent before it.
constexpr uint16_t kTcpEvents[] = {kSocketCreated, kConnect, kLocalPort, kConnected, kRecv, kClose};

// Only kRequestHead counts as a question here. Every other type from this pid goes into the event
// list, which must match kTcpEvents exactly in order.
void ExpectTcpSequence(const std::vector<Received>& messages, pid_t pid) {
  std::vector<uint16_t> events;
  std::vector<uint64_t> questions;
  for (const Received& m : messages) {
    if (m.pid != pid) continue;
    if (m.type == kRequestHead) {
      questions.push_back(m.eventsBefore);
    } else {
      events.push_back(m.type);
    }
  }
  EXPECT_EQ(events, std::vector<uint16_t>(std::begin(kTcpEvents), std::end(kTcpEvents)))
      << "UDP, the pipe and the hook's own socket are not reported";
  EXPECT_EQ(questions, std::vector<uint64_t>{4}) << "the head follows its socket's first four events";
}

// Returns the first match in arrival order, as a pointer into messages, valid while that vector is
// alive and unchanged.
const Received* Find(const std::vector<Received>& messages, uint16_t type) {
  for (const Received& m : messages) {
    if (m.type == type) return &m;
  }
  return nullptr;
}

// Waits until the fake engine has seen `count` messages of `type` (they come without waiting).
std::vector<Received> AwaitMessages(FakeEngine& engine, uint16_t type, size_t count) {
  // After 5 s it returns whatever has arrived, so a missing message shows up as a failed
  // expectation instead of a hang.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto messages = engine.Messages();
    const auto types = TypesOf(messages);
    if (static_cast<size_t>(std::count(types.begin(), types.end(), type)) >= count || Clock::now() > deadline) {
      return messages;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Questions other than heads get no answer. A head without the probe's host gets an empty head
// answer. Otherwise the 16-byte "Host: probe.test" becomes the 16-byte "Host: other.test", so the
// head keeps its length.
std::vector<uint8_t> RewriteHost(const hook::HookMessage& message) {
  if (message.header.type != kRequestHead) return {};
  std::string head(message.data);
  const size_t at = head.find("Host: probe.test");
  if (at == std::string::npos) return hook::EncodeHeadAnswer({});
  head.replace(at, 16, "Host: other.test");
  return hook::EncodeHeadAnswer({reinterpret_cast<const uint8_t*>(head.data()), head.size()});
}

TEST(PreloadHookTest, ReportsTcpTrafficAndRewritesTheHeadButLeavesOtherDescriptorsAlone) {
  FakeEngine engine(RewriteHost);
  HeadServer site;
  const ProbeRun run = RunProbe(engine.name(), {"tcp", std::to_string(site.port())});
  ASSERT_EQ(run.exitCode, 0);
  const auto messages = AwaitMessages(engine, kClose, 1);
  ASSERT_FALSE(messages.empty());
  // messages[0].pid is the probe's pid, since it alone reports in this run.
  ExpectTcpSequence(messages, messages[0].pid);
  const Received* connect = Find(messages, kConnect);
  const Received* local = Find(messages, kLocalPort);
  const Received* received = Find(messages, kRecv);
  const Received* head = Find(messages, kRequestHead);
  ASSERT_TRUE(connect && local && received && head);
  EXPECT_EQ(connect->port, site.port());
  EXPECT_NE(local->port, 0);
  // HeadServer's default body is empty, so the whole reply is this header with Content-Length: 0.
  EXPECT_EQ(received->data, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(site.Heads().size(), 1u);
  EXPECT_NE(site.Heads()[0].find("Host: other.test\r\n"), std::string::npos);
  // The rewrite swaps equal-length host strings, so the head the site got is as long as the one
  // the engine was asked about.
  EXPECT_EQ(site.Heads()[0].size(), head->data.size()) << "same length";
}

// A loopback listener whose accept queue is full: the kernel drops the SYN of the next
// connect, whose client sends it again after its first retransmission time-out (1 s), so
// that connect stays in progress until then. The queue is emptied after `free`.
class FullListener {
 public:
  explicit FullListener(std::chrono::milliseconds free) {
    // Backlog 0 plus the filler's connection below leaves no room for the probe's SYN.
    listen_ = ListenOnLoopback(0, port_);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The slot frees after `free` (200 ms in the test), but the probe's dropped SYN comes back
    // only on its retransmission, about 1 s after connect.
    thread_ = std::thread([this, free] {
      std::this_thread::sleep_for(free);
      accepted_ = accept(listen_, nullptr, nullptr);
    });
  }
  // The join waits for that delayed accept. accepted_ is the server end of the filler's
  // connection.
  ~FullListener() {
    thread_.join();
    for (const int fd : {accepted_, filler_, listen_}) close(fd);
  }
  int port() const { return port_; }

 private:
  int listen_ = -1;
  int filler_ = -1;
  int accepted_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A connect is established when its peer answers, not when the browser first asks for its
// error: asked while the handshake is still under way, the error is 0 too.
TEST(PreloadHookTest, AConnectIsEstablishedWhenItsHandshakeEndsHoweverEarlyItsErrorIsAsked) {
  // 500 ms lies above the 200 ms before the queue frees and below the 1 s retransmission, so only
  // a handshake that really waited for the retransmission passes.
  constexpr auto kHeldBack = std::chrono::milliseconds(500);
  for (const bool askedEarly : {false, true}) {
    SCOPED_TRACE(askedEarly ? "error asked at once and when writable" : "error asked when writable");
    FakeEngine engine(RewriteHost);
    FullListener site(std::chrono::milliseconds(200));
    const ProbeRun run = RunProbe(engine.name(), {"slowconnect", std::to_string(site.port()), askedEarly ? "1" : "0"});
    ASSERT_EQ(run.exitCode, 0);
    const auto messages = AwaitMessages(engine, kConnected, 1);
    const Received* connect = Find(messages, kConnect);
    const Received* connected = Find(messages, kConnected);
    ASSERT_TRUE(connect && connected);
    const auto types = TypesOf(messages);
    // Exactly one kConnected is expected, even when the error is asked both at once and when
    // writable.
    EXPECT_EQ(std::count(types.begin(), types.end(), kConnected), 1);
    EXPECT_GE(std::chrono::nanoseconds(connected->ticks - connect->ticks), kHeldBack)
        << "the SYN was dropped once: the handshake took a retransmission";
  }
}

// Asking about a head makes the browser wait: the program's flags say whether it wants to
// rewrite heads. Without that wish a head goes out at once, as sent, and is reported like
// any data.
TEST(PreloadHookTest, HeadsAreAskedAboutOnlyWhileTheProgramWantsThem) {
  for (const bool wanted : {false, true}) {
    SCOPED_TRACE(wanted ? "wanted" : "not wanted");
    // The flags file is named per pid under the test temp directory. Its first byte says whether
    // heads are wanted.
    const std::string flagsPath = testing::TempDir() + "/hook-flags-" + std::to_string(getpid());
    const hook_protocol::SharedFlags flags{static_cast<uint8_t>(wanted ? 1 : 0)};
    // The temporary ofstream flushes and closes at the end of this statement, before the probe
    // starts and reads the file.
    std::ofstream(flagsPath, std::ios::binary).write(reinterpret_cast<const char*>(&flags), sizeof(flags));
    FakeEngine engine(RewriteHost);
    HeadServer site;
    const ProbeRun run = RunProbe(engine.name(), {"tcp", std::to_string(site.port())}, flagsPath);
    ASSERT_EQ(run.exitCode, 0);
    const auto messages = AwaitMessages(engine, kClose, 1);
    std::remove(flagsPath.c_str());
    ASSERT_EQ(site.Heads().size(), 1u);
    const std::string head = site.Heads()[0];
    const Received* question = Find(messages, kRequestHead);
    const Received* sent = Find(messages, kSend);
    if (wanted) {
      ASSERT_NE(question, nullptr);
      EXPECT_EQ(sent, nullptr);
      EXPECT_NE(head.find("Host: other.test\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(question, nullptr);
      ASSERT_NE(sent, nullptr);
      // When heads are not wanted, the kSend data must equal, byte for byte, what the site read.
      EXPECT_EQ(sent->data, head) << "reported as it went out";
      EXPECT_NE(head.find("Host: probe.test\r\n"), std::string::npos);
    }
  }
}

// The engine keeps the first kMaxData bytes of each direction of an exchange: past them
// the library reports a read by its length alone, and the next request starts anew.
TEST(PreloadHookTest, DataPastWhatTheEngineKeepsTravelsAsItsLengthAlone) {
  // Every question gets an empty head answer, so heads go out and exchanges proceed.
  FakeEngine engine([](const hook::HookMessage&) { return hook::EncodeHeadAnswer({}); });
  // A body of 3 * kMaxData makes each reply larger than what the engine keeps.
  HeadServer site(3 * kMaxData);
  const ProbeRun run =
      RunProbe(engine.name(), {"exchanges", std::to_string(site.port()), std::to_string(site.reply().size())});
  ASSERT_EQ(run.exitCode, 0);
  const auto messages = AwaitMessages(engine, kClose, 1);
  struct Exchange {
    std::string shown;
    size_t moved = 0;
    size_t reads = 0;
  };
  // Each head is a question of its own: it names how many events came before it.
  std::vector<uint64_t> heads;
  // Questions are left out of events, so an index into events lines up with eventsBefore. If the
  // first head reports 4, events 0 to 3 came before it.
  std::vector<const Received*> events;
  for (const Received& m : messages) {
    if (m.type == kRequestHead) {
      heads.push_back(m.eventsBefore);
    } else {
      events.push_back(&m);
    }
  }
  // Sorting makes heads[0] the earlier head, whatever order the questions arrived in.
  std::sort(heads.begin(), heads.end());
  ASSERT_EQ(heads.size(), 2u);
  std::vector<Exchange> exchanges(heads.size());
  for (size_t at = 0; at < events.size(); ++at) {
    // Only reads after the first head count. Reads before heads[1] belong to the first exchange,
    // and the rest to the second.
    if (events[at]->type != kRecv || at < heads[0]) continue;
    Exchange& exchange = exchanges[at < heads[1] ? 0 : 1];
    exchange.shown += events[at]->data;
    exchange.moved += events[at]->totalLength;
    ++exchange.reads;
  }
  for (const Exchange& exchange : exchanges) {
    // totalLength counts the bytes each read moved, including those not shown, so the sum must
    // reach the full reply.
    EXPECT_EQ(exchange.moved, site.reply().size()) << "every byte counted";
    // The shown data, joined across reads, must be exactly the reply's first kMaxData bytes, with
    // nothing shown past them.
    EXPECT_EQ(exchange.shown, site.reply().substr(0, kMaxData)) << "the first bytes, as they came";
    EXPECT_GT(exchange.reads, 3u) << "the probe reads in small parts";
  }
}

TEST(PreloadHookTest, LookupsFollowTheEnginesAnswer) {
  struct Case {
    const char* name;
    const char* asked;
    std::vector<uint8_t> answer;
    std::string output;
  };
  const Case cases[] = {
      {"answered by the test's servers", "www.example.test",
       hook::EncodeLookupAnswer(kAnswered, 0, 5, {}, {htonl(0x01020304), htonl(0x05060708)}), "1.2.3.4\n5.6.7.8\n"},
      {"servers without an answer", "www.example.test", hook::EncodeLookupAnswer(kAnswered, 0, 5, {}, {}),
       "error " + std::to_string(EAI_NONAME) + "\n"},
      {"renamed", "renamed.invalid", hook::EncodeLookupAnswer(kResolveRenamed, 0, 5, "localhost", {}), "127.0.0.1\n"},
      {"override for a name nothing resolves", "made-up.invalid",
       hook::EncodeLookupAnswer(kResolveAsAsked, htonl(0x7f000009), 5, {}, {}), "127.0.0.9\n"},
  };
  for (const Case& c : cases) {
    // c is captured by reference. That holds because the engine, and with it its thread, is
    // destroyed at the end of each iteration.
    FakeEngine engine([&](const hook::HookMessage&) { return c.answer; });
    const ProbeRun run = RunProbe(engine.name(), {"lookup", c.asked});
    EXPECT_EQ(run.output, c.output) << c.name;
    const auto messages = AwaitMessages(engine, kLookupDone, 1);
    const auto types = TypesOf(messages);
    // Each lookup yields exactly a start and then a done, with nothing else.
    EXPECT_EQ(types, (std::vector<uint16_t>{kLookupStart, kLookupDone})) << c.name;
    if (!messages.empty()) {
      // A lookup start carries a name and no data, so Read stored the asked name in data.
      EXPECT_EQ(messages[0].data, c.asked) << c.name;
    }
  }
}

TEST(PreloadHookTest, ForkedChildrenAndExecutedProgramsReportOnTheirOwnConnections) {
  FakeEngine engine(RewriteHost);
  HeadServer site;
  ASSERT_EQ(RunProbe(engine.name(), {"fork", std::to_string(site.port())}).exitCode, 0);
  // Two closes are expected, one from the parent and one from the forked child.
  auto messages = AwaitMessages(engine, kClose, 2);
  std::set<pid_t> reporters;
  for (const Received& m : messages) {
    // The set collects each process that created a socket. There should be two, each passing the
    // full TCP sequence on its own.
    if (m.type == kSocketCreated) reporters.insert(m.pid);
  }
  EXPECT_EQ(reporters.size(), 2u) << "parent and child each report as themselves";
  for (pid_t pid : reporters) ExpectTcpSequence(messages, pid);

  FakeEngine execEngine(RewriteHost);
  ASSERT_EQ(RunProbe(execEngine.name(), {"exec", std::to_string(site.port())}).exitCode, 0);
  // Seven messages are expected: the six kTcpEvents plus one head question, all from the program
  // that ran after exec.
  EXPECT_EQ(TypesOf(AwaitMessages(execEngine, kClose, 1)).size(), 7u) << "the library came back after exec";
}

TEST(PreloadHookTest, PassesStraightThroughWhenTheEngineIsGoneOrSilent) {
  HeadServer site;
  // Nothing listens at this name. Finishing in under a second shows the library did not wait for
  // an engine.
  const ProbeRun gone = RunProbe("@loadprobe-hook-nobody-listens", {"tcp", std::to_string(site.port())});
  EXPECT_EQ(gone.exitCode, 0);
  EXPECT_LT(gone.elapsed.count(), 1000);
  const ProbeRun goneLookup = RunProbe("@loadprobe-hook-nobody-listens", {"lookup", "localhost"});
  // With no engine, the name is resolved as usual.
  EXPECT_EQ(goneLookup.output, "127.0.0.1\n");

  // An engine that takes questions and never answers holds each call for the bound only.
  FakeEngine silent([](const hook::HookMessage&) { return std::vector<uint8_t>{}; });
  const ProbeRun slow = RunProbe(silent.name(), {"tcp", std::to_string(site.port())});
  EXPECT_EQ(slow.exitCode, 0);
  // The window allows the library's answer bound, minus 100 ms of timer slack, plus up to 1.5 s
  // for the run itself.
  EXPECT_GE(slow.elapsed.count(), kAnswerTimeoutMs - 100);
  EXPECT_LT(slow.elapsed.count(), kAnswerTimeoutMs + 1500);
  // The site is shared with the engineless run above, so its head is index 0 and the silent run's
  // head is index 1.
  ASSERT_EQ(site.Heads().size(), 2u);
  EXPECT_NE(site.Heads()[1].find("Host: probe.test\r\n"), std::string::npos) << "sent unchanged";
  // Waits for the kSend that reports the unanswered head.
  const auto types = TypesOf(AwaitMessages(silent, kSend, 1));
  EXPECT_NE(std::find(types.begin(), types.end(), kSend), types.end()) << "an unanswered head is reported as data";
}

}  // namespace
