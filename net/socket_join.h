#pragma once
// The join of the browser's view of its exchanges with what the sockets saw: which
// connect gave a browser request its peer, and which raw request on a socket is a browser
// request. Either side may be reported first; a half that waits for its other half is
// kept here, oldest first and in bounded numbers, until the page's results are taken.
// Not locked itself: its owner calls it under the engine lock.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "net/request_services.h"
#include "net/tracked_events.h"

namespace net {

// A connect as the socket side reported it.
struct SocketConnectSeen {
  ConnectionKey key;
  std::array<uint8_t, 4> address{};
  uint16_t port = 0;
  int32_t socketId = 0;
};

// The raw request is the browser request on the wire: the same connection, the same
// request line.
bool SameExchange(const ConnectionKey& requestKey, const CWinInetRequest& request, const ConnectionKey& rawKey,
                  const CSocketRequest& raw);

// One connection as the browser names it (its connectionId), with what its requests tell
// of it. Instants are ticks of the one monotonic clock both sides stamp with.
struct BrowserConnection {
  uint32_t address = 0;  // network byte order
  uint16_t port = 0;
  // The browser's connect of it, when one of its requests made it during the page: the
  // earliest connect start and that request's connect end (TLS handshake start). 0 when
  // none did, or the browser moved the connect up to the request's start.
  int64_t connectStart = 0;
  int64_t connectEnd = 0;
  int64_t firstSend = 0;  // the earliest send start of its requests
  // From send start to send end of each of its requests the browser timed.
  std::vector<std::pair<int64_t, int64_t>> sendWindows;
  // A socket one of its requests was joined to by its request line; 0 when none.
  int32_t joinedSocketId = 0;
};

// One socket as the hook saw it during the page.
struct SocketSeen {
  int32_t socketId = 0;
  uint32_t address = 0;  // network byte order
  uint16_t port = 0;
  int64_t connectStart = 0;     // its connect call; 0 when it connected before the page
  std::vector<int64_t> writes;  // the instant of each send, in order
};

enum class ConnectionJoin {
  kJoined,
  kNoSocketInConnectWindow,  // no socket to the server was connected while the browser connected
  kNoSocketWrote,            // no socket to the server sent while the connection's requests went out
  kSeveralSockets,           // more than one socket to the server could have carried it
};

// Why a connection could not be joined, for the log.
std::string_view ConnectionJoinText(ConnectionJoin join);

struct ConnectionBinding {
  ConnectionJoin join = ConnectionJoin::kJoined;
  int32_t socketId = 0;  // 0 unless joined
};

// Binds each browser connection to at most one socket, and each socket to at most one
// connection; the answer follows the order of `connections`, which the caller gives in
// order of first send so that step 3 takes them oldest first. The rule uses only the
// instants both sides stamped, never the order their reports arrived in:
// 1. A connection one of whose requests was joined to a socket by its request line is
//    that socket's.
// 2. Connections the browser made during the page, in order of their connect start: the
//    untaken socket to the same address and port whose connect call is the earliest at or
//    after that start and not after the connect's end. The browser's one network thread
//    stamps each connect start before that connect call and makes the calls in the order
//    of their stamps, so taken oldest first each connection meets its own socket first. A
//    socket pre-connected before the stamp is earlier and is never taken.
// 3. Any other connection (pre-connected, opened before the page, or without the
//    browser's connect times): the untaken socket to the same address and port, connected
//    by the connection's first send, that sent inside the send windows of the most of its
//    requests (the browser stamps a send's start and end around the write); for a
//    connection step 2 found no socket for, only one connected before the page. No such
//    socket, or several alike, leave it unjoined: a socket is never guessed.
std::vector<ConnectionBinding> BindConnections(const std::vector<BrowserConnection>& connections,
                                               const std::vector<SocketSeen>& sockets);

class SocketJoin {
 public:
  // The browser's side.
  // The request connects on `key`: the connect the sockets already reported on it, if any
  // (it is taken); otherwise the request waits for one.
  std::optional<SocketConnectSeen> RequestConnecting(const ConnectionKey& key, CWinInetRequest* request);
  // Connected, or closed before it did.
  void RequestDoneConnecting(const CWinInetRequest* request);
  // The request went out on `key`: its raw socket request when the socket reported it
  // first (it is taken); otherwise the request waits for it.
  CSocketRequest* RequestSent(const ConnectionKey& key, CWinInetRequest* request);
  // The oldest raw request of the exchange that waits for its browser request, taken; null
  // when none waits.
  CSocketRequest* TakeWaitingSocketRequest(const ConnectionKey& key, const CWinInetRequest& request);

  // The sockets' side.
  // The newest request connecting on the connect's connection that `isOpen` accepts; null
  // when none, and the connect then waits for the request.
  template <typename IsOpen>
  CWinInetRequest* SocketConnected(const SocketConnectSeen& connect, IsOpen&& isOpen);
  // A raw request head (sent whole or in pieces): its browser request when the browser
  // reported it first (it is taken); otherwise the raw request waits for it.
  CWinInetRequest* SocketRequestSent(CSocketRequest* raw);
  // A waiting raw request found its browser request elsewhere: it waits no more.
  void SocketRequestClaimed(const CSocketRequest* raw);

  // The page is over, or its records are freed: nothing waits any more.
  void Clear();

 private:
  void KeepConnect(const SocketConnectSeen& connect);

  std::deque<std::pair<ConnectionKey, CWinInetRequest*>> connectingRequests_;
  std::deque<SocketConnectSeen> unclaimedConnects_;
  std::deque<std::pair<ConnectionKey, CSocketRequest*>> sentSocketRequests_;
  std::deque<std::pair<ConnectionKey, CWinInetRequest*>> sentBrowserRequests_;
};

template <typename IsOpen>
CWinInetRequest* SocketJoin::SocketConnected(const SocketConnectSeen& connect, IsOpen&& isOpen) {
  for (auto it = connectingRequests_.rbegin(); it != connectingRequests_.rend(); ++it) {
    if (it->first.Matches(connect.key) && isOpen(it->second)) return it->second;
  }
  KeepConnect(connect);
  return nullptr;
}

}  // namespace net
