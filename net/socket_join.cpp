#include "net/socket_join.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace net {
namespace {

constexpr size_t kMaxUnclaimedConnects = 64;
constexpr size_t kMaxSentRequests = 256;

// How a request's plain HTTP/1.x head begins on the wire (the fragment is never sent).
// Several connections to one server are told apart by it; encrypted and multiplexed
// connections never show it, so their socket records stay unlinked.
std::string WireRequestLine(const CWinInetRequest& request) {
  const std::string_view object(request.object);
  return request.verb + " " + std::string(object.substr(0, object.find('#'))) + " HTTP/1.";
}

template <typename Entry>
void KeepBounded(std::deque<Entry>& waiting, Entry entry, size_t most) {
  waiting.push_back(std::move(entry));
  if (waiting.size() > most) waiting.pop_front();
}

}  // namespace

bool SameExchange(const ConnectionKey& requestKey, const CWinInetRequest& request, const ConnectionKey& rawKey,
                  const CSocketRequest& raw) {
  return requestKey.Matches(rawKey) && raw.outData.data.starts_with(WireRequestLine(request));
}

std::optional<SocketConnectSeen> SocketJoin::RequestConnecting(const ConnectionKey& key, CWinInetRequest* request) {
  RequestDoneConnecting(request);
  connectingRequests_.emplace_back(key, request);
  for (auto it = unclaimedConnects_.rbegin(); it != unclaimedConnects_.rend(); ++it) {
    if (!it->key.Matches(key)) continue;
    const SocketConnectSeen connect = *it;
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
  if (raw == sentSocketRequests_.end()) return nullptr;
  CSocketRequest* socketRequest = raw->second;
  sentSocketRequests_.erase(raw);
  return socketRequest;
}

CSocketRequest* SocketJoin::RequestSent(const ConnectionKey& key, CWinInetRequest* request) {
  if (CSocketRequest* raw = TakeWaitingSocketRequest(key, *request)) return raw;
  std::erase_if(sentBrowserRequests_, [&](const auto& entry) { return entry.second == request; });
  KeepBounded(sentBrowserRequests_, std::pair(key, request), kMaxSentRequests);
  return nullptr;
}

CWinInetRequest* SocketJoin::SocketRequestSent(CSocketRequest* raw) {
  // A head sent in pieces is looked at again with each piece.
  std::erase_if(sentSocketRequests_, [&](const auto& entry) { return entry.second == raw; });
  const ConnectionKey key = KeyOf(*raw);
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
  std::erase_if(sentSocketRequests_, [&](const auto& entry) { return entry.second == raw; });
}

void SocketJoin::KeepConnect(const SocketConnectSeen& connect) {
  // The browser's view of a connection may arrive after the socket's.
  KeepBounded(unclaimedConnects_, connect, kMaxUnclaimedConnects);
}

void SocketJoin::Clear() {
  connectingRequests_.clear();
  unclaimedConnects_.clear();
  sentSocketRequests_.clear();
  sentBrowserRequests_.clear();
}

}  // namespace net
