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
#include <utility>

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
