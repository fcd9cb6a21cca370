// The hook server applying a browser process's events to the engine at their own
// instants, answering lookups and request heads, and dropping malformed connections.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "hook/hook_server.h"
#include "tests/hook/hook_wire.h"
#include "tests/net/tracker_harness.h"
#include "tests/thread_gate.h"

namespace hook_test {
namespace {

using net_test::Ip;

class HookServerTest : public net_test::TrackerTest {
 protected:
  void SetUp() override {
    TrackerTest::SetUp();
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    engine->localPortOf = [this](int64_t socket, uint16_t& port) { return server.LocalPortOf(socket, port); };
  }
  void TearDown() override {
    server.Stop();
    for (int fd : open) close(fd);
    TrackerTest::TearDown();
  }

  int Connect() {
    sockaddr_un address{};
    socklen_t length = 0;
    AddressOf(server.SocketName().c_str(), address, length);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    open.push_back(fd);
    return fd;
  }
  void Event(const std::string& packet) {
    if (events < 0) events = Connect();
    ASSERT_EQ(send(events, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
    ++sent;
  }
  // Asks on a connection of its own; the answer's payload, empty when none came.
  std::string Ask(uint16_t type, int fd, int64_t ticks, const std::string& rest) {
    const int question = Connect();
    const std::string packet = Packet(type, fd, ticks, Question(sent, rest));
    EXPECT_EQ(send(question, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
    pollfd wait{question, POLLIN, 0};
    if (poll(&wait, 1, 5000) != 1) return {};
    std::string answer(kMaxAnswer, '\0');
    const ssize_t got = recv(question, answer.data(), answer.size(), 0);
    if (got < static_cast<ssize_t>(sizeof(Header))) return {};
    return answer.substr(sizeof(Header), static_cast<size_t>(got) - sizeof(Header));
  }
  // Every event sent so far has been applied once a question is answered.
  void Sync() { Ask(kLookupStart, -1, now, "sync.invalid"); }

  template <typename Record>
  std::vector<Record*> Records(int type) {
    std::vector<Record*> found;
    std::lock_guard lock(engine->engineLock);
    for (const auto& event : engine->events) {
      if (event->type == type) found.push_back(static_cast<Record*>(event.get()));
    }
    return found;
  }

  hook::HookServer server{[this] { return static_cast<CSocketEvents*>(engine.get()); }};
  std::vector<int> open;
  int events = -1;
  uint64_t sent = 0;
};

TEST_F(HookServerTest, AppliesSocketEventsAtTheirOwnInstants) {
  const int64_t created = now + 1 * platform::kTicksPerMs;
  const int64_t connecting = now + 2 * platform::kTicksPerMs;
  const int64_t connected = now + 25 * platform::kTicksPerMs;
  const int64_t received = now + 60 * platform::kTicksPerMs;
  Event(Packet(kSocketCreated, 7, created, ""));
  Event(Packet(kConnect, 7, connecting, Connect4("192.0.2.7", 80)));
  Event(Packet(kLocalPort, 7, connecting, Bytes(LocalPortPayload{40123})));
  Event(Packet(kConnected, 7, connected, ""));
  // A head waits for the engine, which rewrites its Host line.
  engine->networkSettings.hostOverrides = {{"*", "new.test"}};
  const std::string head = "GET / HTTP/1.1\r\nHost: old.test\r\nReferer: http://old.test/a/long/enough/path\r\n\r\n";
  const std::string answer = Ask(kRequestHead, 7, connected + 1000, Data(head));
  ASSERT_GE(answer.size(), sizeof(HeadAnswerPayload));
  EXPECT_EQ(answer[0], 1) << "changed";
  const std::string rewritten = answer.substr(sizeof(HeadAnswerPayload));
  EXPECT_EQ(rewritten.size(), head.size());
  EXPECT_NE(rewritten.find("Host: new.test\r\nx-Host: old.test\r\n"), std::string::npos);
  Event(Packet(kRecv, 7, received, Data("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 9000)));
  Event(Packet(kClose, 7, received + 1, ""));
  Sync();

  const auto connects = Records<CSocketConnect>(kSocketConnectType);
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]->start, connecting);
  EXPECT_EQ(connects[0]->end, connected);
  EXPECT_EQ(connects[0]->socketId, 1);
  EXPECT_EQ(connects[0]->port, 80);
  EXPECT_EQ(engine->GetServerRtt(Ip("192.0.2.7")), "23");
  const auto requests = Records<CSocketRequest>(kSocketRequestType);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]->bytesOut, head.size());
  EXPECT_EQ(requests[0]->bytesIn, 9000u) << "counted at the length the call moved";
  EXPECT_EQ(requests[0]->firstByte, received);
  EXPECT_EQ(requests[0]->socket, hook::HookServer::SocketKey(getpid(), 7));
  std::lock_guard lock(engine->engineLock);
  EXPECT_EQ(engine->clientPortBySocketId[1], 40123);
  EXPECT_TRUE(engine->openSocketRequests.empty()) << "closed";
}

TEST_F(HookServerTest, AnswersLookupsWithRenamesOverridesAndTheirRecords) {
  {
    std::lock_guard lock(engine->engineLock);
    engine->networkSettings.dnsAliases = {{"alias.test", "real.test"}};
    engine->networkSettings.dnsOverrides = {{"made-up.test", Ip("127.0.0.1")}};
  }
  auto verdictOf = [](const std::string& answer, std::string* name = nullptr) {
    LookupAnswerPayload payload{};
    EXPECT_GE(answer.size(), sizeof(payload));
    std::memcpy(&payload, answer.data(), std::min(answer.size(), sizeof(payload)));
    if (name != nullptr) *name = answer.substr(sizeof(payload), payload.nameLength);
    return payload;
  };
  std::string name;
  const LookupAnswerPayload renamed = verdictOf(Ask(kLookupStart, -1, now, "alias.test"), &name);
  EXPECT_EQ(renamed.verdict, kResolveRenamed);
  EXPECT_EQ(name, "real.test");
  const LookupAnswerPayload overridden = verdictOf(Ask(kLookupStart, -1, now + 1000, "made-up.test"));
  EXPECT_EQ(overridden.verdict, kResolveAsAsked);
  EXPECT_EQ(overridden.overrideAddress, Ip("127.0.0.1"));
  ASSERT_NE(overridden.token, 0u);
  const int64_t resolved = now + 30 * platform::kTicksPerMs;
  Event(Packet(kLookupDone, -1, resolved, LookupDone(overridden.token, 0, {Ip("127.0.0.1")}, "")));
  // A token nobody gave out changes nothing.
  Event(Packet(kLookupDone, -1, resolved, LookupDone(777, 0, {Ip("192.0.2.1")}, "")));
  Sync();

  std::lock_guard lock(engine->engineLock);
  const auto lookups = Records<CDnsLookup>(kDnsLookupType);
  const auto made =
      std::find_if(lookups.begin(), lookups.end(), [](CDnsLookup* l) { return l->name == "made-up.test"; });
  ASSERT_NE(made, lookups.end());
  EXPECT_EQ((*made)->end, resolved);
  EXPECT_EQ((*made)->addressCount, 1u);
  EXPECT_EQ((*made)->addresses[0], Ip("127.0.0.1"));
  EXPECT_EQ(engine->HostAddressCount("made-up.test"), 1);
  EXPECT_EQ(engine->HostAddressCount("192.0.2.1"), 0);
}

// The library reads the program's wishes from a file in the runtime folder that only the
// program's user can read, gone with the server.
TEST_F(HookServerTest, RequestHeadsAreAskedForThroughTheFlagsFile) {
  namespace fs = std::filesystem;
  const std::string path = server.FlagsPath();
  ASSERT_FALSE(path.empty());
  const auto askHeads = [&] {
    hook_protocol::SharedFlags flags{9};
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(&flags), sizeof(flags));
    return static_cast<int>(flags.askHeads);
  };
  EXPECT_EQ(askHeads(), 0) << "off until told";
  server.AskForRequestHeads(true);
  EXPECT_EQ(askHeads(), 1);
  server.AskForRequestHeads(false);
  EXPECT_EQ(askHeads(), 0);
  EXPECT_EQ(fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  // The engine may change its wishes from its own thread while the program stops.
  std::atomic<bool> stopped{false};
  std::thread engineThread([&] {
    for (bool ask = true; !stopped; ask = !ask) server.AskForRequestHeads(ask);
    server.AskForRequestHeads(true);
  });
  server.Stop();
  stopped = true;
  engineThread.join();
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(HookServerTest, WithoutAnEngineQuestionsAreAnsweredAsAsked) {
  hook::HookServer alone([] { return static_cast<CSocketEvents*>(nullptr); });
  std::string error;
  ASSERT_TRUE(alone.Start(error)) << error;
  sockaddr_un address{};
  socklen_t length = 0;
  AddressOf(alone.SocketName().c_str(), address, length);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  const std::string packet = Packet(kRequestHead, 4, 1, Question(0, Data("GET / HTTP/1.1\r\n\r\n")));
  send(fd, packet.data(), packet.size(), 0);
  char answer[256];
  const ssize_t got = recv(fd, answer, sizeof(answer), 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof(Header) + sizeof(HeadAnswerPayload)));
  EXPECT_EQ(answer[sizeof(Header)], 0) << "unchanged";
  close(fd);
}

TEST_F(HookServerTest, MalformedMessagesDropTheirConnectionOnly) {
  const std::string packets[] = {
      "garbage",
      Packet(kSend, 7, 1, Data("abcdef", 2)),
      Packet(kRequestHead, 7, 1, "x"),
      std::string(kMaxMessage + 100, 'x'),
  };
  for (const std::string& packet : packets) {
    const int fd = Connect();
    send(fd, packet.data(), packet.size(), 0);
    pollfd wait{fd, POLLIN, 0};
    ASSERT_EQ(poll(&wait, 1, 5000), 1);
    char byte = 0;
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << "the server closed the connection";
  }
  // A question before any event: the server is still there and answers.
  Event(Packet(kSocketCreated, 9, now, ""));
  Sync();
  EXPECT_NE(log.find("Hook message refused"), std::string::npos);
  std::lock_guard lock(engine->engineLock);
  EXPECT_EQ(engine->socketInfoBySocket.count(hook::HookServer::SocketKey(getpid(), 9)), 1u);
}

// The engine, able to hold a lookup on the server's thread at the moment a reset could
// free its record.
class GatedEngine : public engine_test::RecordingEngine {
 public:
  using RecordingEngine::RecordingEngine;
  ~GatedEngine() override { StopProgressCapture(); }
  bool OnDnsLookupStart(std::string& name, CDnsLookup*& lookup, std::vector<uint32_t>& addresses) override {
    const bool answered = RecordingEngine::OnDnsLookupStart(name, lookup, addresses);
    if (startGate != nullptr && name == kGatedName) startGate->Wait();
    return answered;
  }
  void OnDnsCanonicalName(const std::string& name, const std::string& canonicalName) override {
    if (finishGate != nullptr) finishGate->Wait();
    RecordingEngine::OnDnsCanonicalName(name, canonicalName);
  }
  static constexpr const char* kGatedName = "gated.test";
  test_support::ThreadGate* startGate = nullptr;
  test_support::ThreadGate* finishGate = nullptr;
};

class HookServerResetTest : public HookServerTest {
 protected:
  void SetUp() override {
    HookServerTest::SetUp();
    auto made = std::make_unique<GatedEngine>(EngineServices{&windows, &cache}, loop);
    gated = made.get();
    engine = std::move(made);
    engine->AttachBrowser(browser);
    StartPage();
    ASSERT_TRUE(engine->active);
    engine->SetRequestServices(&services);
  }
  // What the user-interface thread does when the next measurement starts.
  void ResetAndStartAgain() {
    engine->Reset();
    engine->active = true;
  }
  static LookupAnswerPayload PayloadOf(const std::string& answer) {
    LookupAnswerPayload payload{};
    EXPECT_GE(answer.size(), sizeof(payload));
    std::memcpy(&payload, answer.data(), std::min(answer.size(), sizeof(payload)));
    return payload;
  }
  GatedEngine* gated = nullptr;
};

// A reset between the lookup's start and its answer frees the record the answer was to
// be read from (AddressSanitizer reports the read when the record is not looked up again).
TEST_F(HookServerResetTest, ALookupWhoseRecordAResetFreedIsAnsweredAsAsked) {
  {
    std::lock_guard lock(engine->engineLock);
    engine->networkSettings.dnsOverrides = {{GatedEngine::kGatedName, Ip("127.0.0.9")}};
  }
  test_support::ThreadGate started;
  gated->startGate = &started;
  std::string answer;
  std::thread browserSide([&] { answer = Ask(kLookupStart, -1, now, GatedEngine::kGatedName); });
  started.WaitEntered();
  ResetAndStartAgain();
  started.Open();
  browserSide.join();

  const LookupAnswerPayload payload = PayloadOf(answer);
  EXPECT_EQ(payload.verdict, kResolveAsAsked);
  EXPECT_EQ(payload.token, 0u) << "nothing is left to report the lookup's end to";
}

// The end of a lookup fills its record while the engine lock keeps it alive: a reset that
// comes meanwhile waits, and then frees it. Before, the record was used after the lock was
// left (AddressSanitizer reports the write into freed memory).
TEST_F(HookServerResetTest, ALookupEndsIntoItsRecordBeforeAResetFreesIt) {
  const LookupAnswerPayload started = PayloadOf(Ask(kLookupStart, -1, now, "ends.test"));
  ASSERT_NE(started.token, 0u);
  test_support::ThreadGate ending;
  gated->finishGate = &ending;
  Event(Packet(kLookupDone, -1, now + 1000, LookupDone(started.token, 0, {Ip("192.0.2.5")}, "cdn.ends.test")));
  ending.WaitEntered();
  std::atomic<bool> resetDone{false};
  std::thread userInterface([&] {
    ResetAndStartAgain();
    resetDone = true;
  });
  // A reset that could run now would free the record under the lookup's feet.
  for (int i = 0; i < 50 && !resetDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(resetDone) << "the reset waited for the lookup to finish with its record";
  ending.Open();
  userInterface.join();
  gated->finishGate = nullptr;
  Sync();

  EXPECT_TRUE(Records<CDnsLookup>(kDnsLookupType).size() == 1u) << "only the sync lookup of the new measurement";
  EXPECT_EQ(engine->HostAddressCount("ends.test"), 1) << "the address was taken before the reset";
}

// Abstract addresses belong to a network namespace: the server for a browser in another one
// listens there, and is reached from there alone.
TEST(HookServerNamespaceTest, ListensInTheBrowsersNetworkNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  int browserNamespace = -1;
  std::thread([&] {
    if (unshare(CLONE_NEWNET) == 0) browserNamespace = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  }).join();
  ASSERT_GE(browserNamespace, 0);
  hook::HookServer server([]() -> CSocketEvents* { return nullptr; });
  std::string error;
  ASSERT_TRUE(server.Start(error, browserNamespace)) << error;
  // Whether a client in `from` (-1: this program's namespace) reaches the server.
  const auto reaches = [&](int from) {
    bool connected = false;
    std::thread([&] {
      if (from >= 0 && setns(from, CLONE_NEWNET) != 0) return;
      sockaddr_un address{};
      socklen_t length = 0;
      AddressOf(server.SocketName().c_str(), address, length);
      const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      connected = connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
      close(fd);
    }).join();
    return connected;
  };
  EXPECT_TRUE(reaches(browserNamespace));
  EXPECT_FALSE(reaches(-1));
  server.Stop();
  close(browserNamespace);
}

}  // namespace
}  // namespace hook_test
