#pragma once
// The engine's end of the preload library: a thread that accepts the browser processes'
// connections, applies their socket and name-lookup events to the engine at the
// instants they were stamped, and answers lookups and request heads on worker threads.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hook/hook_messages.h"

class CSocketEvents;
class CDnsLookup;

namespace hook {

// The preload library: beside the program, else where the build put it; empty when
// neither exists.
std::string HookLibraryPath();

class HookServer {
 public:
  // The engine to apply events to; null while there is none (events are then dropped
  // and questions answered with "as asked").
  using EngineSource = std::function<CSocketEvents*()>;

  explicit HookServer(EngineSource engine);
  ~HookServer();
  HookServer(const HookServer&) = delete;
  HookServer& operator=(const HookServer&) = delete;

  // Listens on a fresh abstract address and starts the threads. Abstract addresses belong
  // to a network namespace: a browser in another (`networkNamespace`, a descriptor of it)
  // is listened for in that one.
  bool Start(std::string& error, int networkNamespace = -1);
  // Starts the server and adds the library and its address to a browser's environment;
  // false (logged) when the browser is to run without it.
  bool StartForBrowser(std::vector<std::pair<std::string, std::string>>& environment, int networkNamespace = -1);
  // Ends the threads; answers in progress finish first.
  void Stop();
  // The value for the library's environment variable.
  const std::string& SocketName() const { return socketName_; }
  // The file for the library's flags variable; empty when it could not be made.
  const std::string& FlagsPath() const { return flagsPath_; }
  // Whether the library shows each plain-HTTP request head before it goes out (see
  // SharedFlags). Off until told; any thread, one byte stored atomically; after Stop it
  // changes nothing the library sees.
  void AskForRequestHeads(bool ask);

  // The local port a browser process reported for one of its sockets.
  bool LocalPortOf(int64_t socket, uint16_t& port);

  // The engine's handle for a socket of a browser process.
  static int64_t SocketKey(pid_t pid, int fd) { return (static_cast<int64_t>(pid) << 32) | static_cast<uint32_t>(fd); }

 private:
  struct Connection {
    pid_t pid = 0;
    uint64_t eventsApplied = 0;
  };
  struct Question {
    int fd = -1;
    pid_t pid = 0;
    std::vector<uint8_t> packet;
  };
  struct PendingLookup {
    CDnsLookup* lookup = nullptr;
    std::string name;
  };

  void Serve();
  void Work();
  void Accept();
  // False when the connection is to be dropped.
  bool ReadPacket(int fd, Connection& connection);
  void Drop(int fd, const char* reason);
  void DrainEvents(pid_t pid, uint64_t eventsBefore);
  void ApplyEvent(pid_t pid, const HookMessage& message);
  std::vector<uint8_t> Answer(pid_t pid, const HookMessage& message);
  std::vector<uint8_t> AnswerLookup(const HookMessage& message);
  std::vector<uint8_t> AnswerHead(pid_t pid, const HookMessage& message);
  void FinishLookup(const HookMessage& message);

  // Makes and maps the flags file in the runtime folder; without it the library asks.
  void CreateFlags();

  EngineSource engine_;
  std::string socketName_;
  std::string flagsPath_;
  hook_protocol::SharedFlags* flags_ = nullptr;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::thread server_;
  std::vector<std::thread> workers_;

  // Server thread only.
  std::unordered_map<int, Connection> connections_;
  std::unordered_map<pid_t, int> eventConnectionOf_;

  std::mutex questionsLock_;
  std::condition_variable questionsReady_;
  std::deque<Question> questions_;
  bool stopping_ = false;

  std::mutex stateLock_;
  std::unordered_map<int64_t, uint16_t> localPorts_;
  std::map<uint64_t, PendingLookup> lookups_;
  uint64_t nextToken_ = 1;
};

}  // namespace hook
