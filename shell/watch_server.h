#pragma once
// The watch page's server: the page and its calls, on the loopback address only, at a
// free port. Every request must carry the random token printed with the address (403
// without it), name the loopback address and port as its Host (no DNS rebinding: any
// other Host is refused with 403), and change state only by POST. It serves the page
// from the binary and reads no file: the only files it touches are those a person names
// for a save or a script.
//
// Threads: the server's own listening thread and its worker pool run the handlers; they
// read the dialog's WatchState and call IWatchCommands, nothing else.
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "shell/watch_commands.h"

namespace httplib {
class Server;
}

namespace watch {

class WatchServer {
 public:
  explicit WatchServer(IWatchCommands& commands);
  ~WatchServer();
  WatchServer(const WatchServer&) = delete;
  WatchServer& operator=(const WatchServer&) = delete;

  // Binds 127.0.0.1 at a free port and starts serving; false with `error` set.
  bool Start(std::string& error);
  void Stop();

  int Port() const { return port_; }
  const std::string& Token() const { return token_; }
  // The page's address with its token, as printed for the person.
  std::string Address() const;

  // The checks every request passes, for the server and its tests.
  static bool HostAllowed(const std::string& host, int port);
  static bool TokenMatches(const std::string& given, const std::string& token);

 private:
  void Route();

  IWatchCommands& commands_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string token_;
  int port_ = 0;
};

// A random token of 32 hexadecimal digits (128 bits from the kernel).
std::string RandomToken();

// The page, served from the binary.
extern const char kWatchPage[];

}  // namespace watch
