/*
 * Pairs the browser's reports of its requests and connections with the socket hook's reports, in
 * two ways. For live pairing, SocketJoin keeps four bounded deques, each holding a half that
 * arrived before its partner; each Request or Socket call first looks for the other half waiting
 * in the opposite deque, takes it when found, and otherwise parks its own half. A raw request and
 * a browser request pair only when their connection keys match and the raw bytes begin with the
 * request's HTTP/1.x request line. After the page, BindConnections assigns browser connections to
 * sockets in three passes, using stamped instants alone.
 */
#include "net/socket_join.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace net {
namespace {

// These caps bound how many halves wait. KeepBounded drops the oldest entry once a push exceeds
// its cap, so a half whose partner never arrives is eventually forgotten instead of growing the
// deque.
constexpr size_t kMaxUnclaimedConnects = 64;
constexpr size_t kMaxSentRequests = 256;
// The browser's stamps are whole microseconds; the hook's are nanoseconds.
constexpr int64_t kBrowserStampSlack = 1000;

// How a request's plain HTTP/1.x head begins on the wire (the fragment is never sent).
// Several connections to one server are told apart by it; encrypted and multiplexed
// connections never show it, so their socket records stay unlinked.
std::string WireRequestLine(const CWinInetRequest& request) {
  const std::string_view object(request.object);
  // The fragment is cut off. For verb "GET" and object "/a?x=1#top" this gives "GET /a?x=1
  // HTTP/1."; with no '#', find returns npos and substr keeps the whole object. Leaving off the
  // minor version digit lets both HTTP/1.0 and HTTP/1.1 heads match.
  return request.verb + " " + std::string(object.substr(0, object.find('#'))) + " HTTP/1.";
}

template <typename Entry>
void KeepBounded(std::deque<Entry>& waiting, Entry entry, size_t most) {
  waiting.push_back(std::move(entry));
  // Each push adds one entry, so dropping at most one keeps the bound. With most = 64, the 65th
  // entry evicts the oldest.
  if (waiting.size() > most) waiting.pop_front();
}

}  // namespace

bool SameExchange(const ConnectionKey& requestKey, const CWinInetRequest& request, const ConnectionKey& rawKey,
                  const CSocketRequest& raw) {
  // This is a prefix test on the captured outbound bytes. A head still arriving in pieces matches
  // only once the capture covers the whole request line, and encrypted bytes never match.
  return requestKey.Matches(rawKey) && raw.outData.data.starts_with(WireRequestLine(request));
}

std::optional<SocketConnectSeen> SocketJoin::RequestConnecting(const ConnectionKey& key, CWinInetRequest* request) {
  // Any earlier entry for the same request is dropped first, so the request appears once in
  // connectingRequests_.
  RequestDoneConnecting(request);
  connectingRequests_.emplace_back(key, request);
  // The search runs newest first, so of several unclaimed connects on one key, the most recent is
  // handed back. The request stays in connectingRequests_ either way until RequestDoneConnecting
  // removes it.
  for (auto it = unclaimedConnects_.rbegin(); it != unclaimedConnects_.rend(); ++it) {
    if (!it->key.Matches(key)) continue;
    const SocketConnectSeen connect = *it;
    // std::next(it).base() is the forward iterator to the element the reverse iterator denotes.
    // The entry is copied beforehand because erasing invalidates it.
    unclaimedConnects_.erase(std::next(it).base());
    return connect;
  }
  return std::nullopt;
}

void SocketJoin::RequestDoneConnecting(const CWinInetRequest* request) {
  std::erase_if(connectingRequests_, [&](const auto& entry) { return entry.second == request; });
}

CSocketRequest* SocketJoin::TakeWaitingSocketRequest(const ConnectionKey& key, const CWinInetRequest& request) {
  // The oldest: one URL asked for twice went out in order.
  const auto raw = std::find_if(sentSocketRequests_.begin(), sentSocketRequests_.end(), [&](const auto& entry) {
    return SameExchange(key, request, entry.first, *entry.second);
  });
  // The found entry is erased, so a raw request is handed to one browser request only.
  if (raw == sentSocketRequests_.end()) return nullptr;
  CSocketRequest* socketRequest = raw->second;
  sentSocketRequests_.erase(raw);
  return socketRequest;
}

CSocketRequest* SocketJoin::RequestSent(const ConnectionKey& key, CWinInetRequest* request) {
  // A raw request that is already waiting is taken first. Only when none waits is the browser
  // request parked, and any earlier entry of its own is removed so it is not listed twice.
  if (CSocketRequest* raw = TakeWaitingSocketRequest(key, *request)) return raw;
  std::erase_if(sentBrowserRequests_, [&](const auto& entry) { return entry.second == request; });
  KeepBounded(sentBrowserRequests_, std::pair(key, request), kMaxSentRequests);
  return nullptr;
}

CWinInetRequest* SocketJoin::SocketRequestSent(CSocketRequest* raw) {
  // A head sent in pieces is looked at again with each piece.
  std::erase_if(sentSocketRequests_, [&](const auto& entry) { return entry.second == raw; });
  // The key is recomputed from the raw request on every call. A head that now covers the request
  // line can therefore find a browser request it could not match with fewer bytes.
  const ConnectionKey key = KeyOf(*raw);
  // Waiting browser requests are searched oldest first, like the other side in
  // TakeWaitingSocketRequest.
  const auto waiting = std::find_if(sentBrowserRequests_.begin(), sentBrowserRequests_.end(), [&](const auto& entry) {
    return SameExchange(entry.first, *entry.second, key, *raw);
  });
  if (waiting != sentBrowserRequests_.end()) {
    CWinInetRequest* browserRequest = waiting->second;
    sentBrowserRequests_.erase(waiting);
    return browserRequest;
  }
  KeepBounded(sentSocketRequests_, std::pair(key, raw), kMaxSentRequests);
  return nullptr;
}

void SocketJoin::SocketRequestClaimed(const CSocketRequest* raw) {
  // A raw request paired through another route is removed here, so it cannot later be handed to a
  // second browser request.
  std::erase_if(sentSocketRequests_, [&](const auto& entry) { return entry.second == raw; });
}

void SocketJoin::KeepConnect(const SocketConnectSeen& connect) {
  // The browser's view of a connection may arrive after the socket's.
  KeepBounded(unclaimedConnects_, connect, kMaxUnclaimedConnects);
}

std::string_view ConnectionJoinText(ConnectionJoin join) {
  switch (join) {
    case ConnectionJoin::kJoined: return "joined";
    case ConnectionJoin::kNoSocketInConnectWindow: return "no socket to the server connected while the browser did";
    case ConnectionJoin::kNoSocketWrote: return "no socket to the server sent while its requests went out";
    case ConnectionJoin::kSeveralSockets: return "several sockets to the server could have carried it";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "";
}

std::vector<ConnectionBinding> BindConnections(const std::vector<BrowserConnection>& connections,
                                               const std::vector<SocketSeen>& sockets) {
  // Each entry starts as kJoined with socketId 0. A connection no pass binds is given an unjoined
  // reason by pass 2 or pass 3.
  std::vector<ConnectionBinding> bindings(connections.size());
  std::vector<bool> socketTaken(sockets.size(), false);
  std::vector<bool> bound(connections.size(), false);
  const auto sameServer = [](const BrowserConnection& connection, const SocketSeen& socket) {
    return connection.address == socket.address && connection.port == socket.port;
  };
  const auto bind = [&](size_t connection, size_t socket) {
    bindings[connection] = {ConnectionJoin::kJoined, sockets[socket].socketId};
    bound[connection] = true;
    socketTaken[socket] = true;
  };

  for (size_t c = 0; c < connections.size(); ++c) {
    // Pass 1 binds a connection to the first untaken socket carrying the id its request line
    // joined it to. If an earlier connection already took that socket, this connection is left to
    // the later passes.
    if (connections[c].joinedSocketId == 0) continue;
    for (size_t s = 0; s < sockets.size(); ++s) {
      if (sockets[s].socketId == connections[c].joinedSocketId && !socketTaken[s]) {
        bind(c, s);
        break;
      }
    }
  }

  std::vector<size_t> connecting;
  for (size_t c = 0; c < connections.size(); ++c) {
    if (!bound[c] && connections[c].connectStart != 0) connecting.push_back(c);
  }
  // stable_sort keeps the caller's order among equal connect starts, so on a tie the connection
  // listed first is served first.
  std::stable_sort(connecting.begin(), connecting.end(),
                   [&](size_t a, size_t b) { return connections[a].connectStart < connections[b].connectStart; });
  for (const size_t c : connecting) {
    const BrowserConnection& connection = connections[c];
    // With no connect end, the window has no upper limit. Example: connectStart 5,000,000 and
    // connectEnd 5,200,000 accept socket connect calls from 4,999,000 to 5,201,000; the 1000 slack
    // covers the browser's whole-microsecond stamps.
    const int64_t latest = connection.connectEnd != 0 ? connection.connectEnd + kBrowserStampSlack : INT64_MAX;
    std::optional<size_t> earliest;
    for (size_t s = 0; s < sockets.size(); ++s) {
      const SocketSeen& socket = sockets[s];
      if (socketTaken[s] || !sameServer(connection, socket) || socket.connectStart == 0) continue;
      if (socket.connectStart < connection.connectStart - kBrowserStampSlack || socket.connectStart > latest) continue;
      // The earliest connect call inside the window wins, and the strict < leaves the lower index
      // on ties.
      if (!earliest || socket.connectStart < sockets[*earliest].connectStart) earliest = s;
    }
    if (earliest) {
      bind(c, *earliest);
    } else {
      // The reason stays unless pass 3 binds this connection or finds a tie for it.
      bindings[c].join = ConnectionJoin::kNoSocketInConnectWindow;
    }
  }

  // How many of the connection's requests went out while the socket sent.
  const auto sendsMatched = [](const BrowserConnection& connection, const SocketSeen& socket) {
    size_t matched = 0;
    for (const auto& [sendStart, sendEnd] : connection.sendWindows) {
      // lower_bound expects writes in ascending order and counts at most one write per window.
      // Example: window [100,000, 150,000] with writes {90,000, 140,000}: the search from 99,000
      // finds 140,000, which is at most 151,000, so the window counts.
      const auto write = std::lower_bound(socket.writes.begin(), socket.writes.end(), sendStart - kBrowserStampSlack);
      matched += write != socket.writes.end() && *write <= sendEnd + kBrowserStampSlack;
    }
    return matched;
  };
  // Pass 3 walks connections in the caller's order, and each bind marks its socket taken. An
  // earlier connection's choice is therefore no longer a candidate for the ones after it.
  for (size_t c = 0; c < connections.size(); ++c) {
    if (bound[c]) continue;
    const BrowserConnection& connection = connections[c];
    // A connect the browser timed but no socket made during the page: the socket was
    // connected before the page, by a pre-connect.
    const bool timedConnect = connection.connectStart != 0;
    size_t mostMatched = 0;
    std::vector<size_t> best;
    for (size_t s = 0; s < sockets.size(); ++s) {
      const SocketSeen& socket = sockets[s];
      if (socketTaken[s] || !sameServer(connection, socket)) continue;
      if (timedConnect && socket.connectStart != 0) continue;
      // A socket whose connect call came after the connection's first send cannot have carried it.
      // Sockets with connectStart 0 always pass this test.
      if (socket.connectStart > connection.firstSend) continue;
      const size_t matched = sendsMatched(connection, socket);
      // A socket that matches more windows replaces the candidate list, and one that matches as
      // many joins it. Example: matches of 2, 3 and 3 leave two candidates, which is a tie.
      if (matched == 0 || matched < mostMatched) continue;
      if (matched > mostMatched) best.clear();
      mostMatched = matched;
      best.push_back(s);
    }
    if (best.size() == 1) {
      bind(c, best.front());
    } else if (best.size() > 1) {
      bindings[c].join = ConnectionJoin::kSeveralSockets;
    } else if (!timedConnect) {
      bindings[c].join = ConnectionJoin::kNoSocketWrote;
    }
  }
  return bindings;
}

// Only the waiting pointers are forgotten; the records they point to are not freed here.
void SocketJoin::Clear() {
  connectingRequests_.clear();
  unclaimedConnects_.clear();
  sentSocketRequests_.clear();
  sentBrowserRequests_.clear();
}

}  // namespace net
