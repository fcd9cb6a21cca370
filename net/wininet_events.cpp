/*
 * Records the browser's HTTP requests from its hooked calls, changes what they send according to
 * the network settings, and ties each request to the raw socket connects, writes and name lookups
 * that the base socket tracker sees. BeforeHttpOpenRequest creates a request's record, and
 * AfterHttpOpenRequest hands it to the tracker. It is then found by handle through
 * requestsByHandle while status callbacks, reads and redirects fill in its phases, and it is
 * finished when its handle closes. The per-handle maps, the socket join and the records are
 * touched under engineLock. After the page, ProcessResults binds browser connections to sockets
 * and takes connect and lookup times from those sockets before the base class processes its
 * results.
 */
#include "net/wininet_events.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "base/base64.h"
#include "base/header_text.h"
#include "base/integer_text.h"
#include "base/ticks.h"
#include "net/text_encoding.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/regex.h"

// Set to a discarded request's DNS milliseconds, then taken once and zeroed by the next request
// that connects without lookup times of its own.
std::atomic<int32_t> CWinInetEvents::carriedDnsMs{0};

namespace {

// Credentials whose Base64 text is longer than this get no Authorization header at all.
constexpr size_t kMaxAuthEncoding = 1024;
// The browser's stamps are whole microseconds; the hook's are nanoseconds.
constexpr int64_t kBrowserStampSlack = 1000;
// When the regex cache reaches this size it is emptied whole, not trimmed one entry at a time.
constexpr size_t kMaxCachedFilters = 256;
// Replaces the response headers of a response served from the cache.
constexpr char kCachedPseudoHeaders[] = "HTTP/1.1 304 Not Modified\nFull response not available\n";

// The peer bytes are zeroed first. The port's two bytes then go to offsets 2 and 3 as the machine
// holds them in memory, and the four address bytes go to offsets 4 to 7, with no reordering.
void SetPeer(CWinInetRequest& request, const std::array<uint8_t, 4>& address, uint16_t port) {
  request.peerAddress.fill(0);
  std::memcpy(request.peerAddress.data() + 2, &port, sizeof(port));
  std::memcpy(request.peerAddress.data() + 4, address.data(), address.size());
}

// Copies the integer's bytes in their memory order, which is the order SetPeer then stores them
// in.
std::array<uint8_t, 4> AddressBytes(uint32_t address) {
  std::array<uint8_t, 4> bytes{};
  std::memcpy(bytes.data(), &address, bytes.size());
  return bytes;
}

// The host of an authority ("name:port", "[v6]:port").
std::string_view HostOf(std::string_view authority) {
  // A bracketed host is the text between '[' and the first ']'. Otherwise the host runs to the
  // first ':' or to the end, so "[::1]:443" gives "::1" and "a.com:80" gives "a.com".
  if (authority.starts_with('[')) return authority.substr(1, authority.find(']') - 1);
  return authority.substr(0, authority.find(':'));
}

// inet_pton returns 1 only for a whole, valid literal of its family. A single in6_addr can take
// either try because an IPv4 address fits in it.
bool IsAddressLiteral(std::string_view authority) {
  const std::string host(HostOf(authority));
  in6_addr any{};
  return inet_pton(AF_INET, host.c_str(), &any) == 1 || inet_pton(AF_INET6, host.c_str(), &any) == 1;
}

// The request's joined socket request was answered with an authentication challenge.
bool ChallengeAnswered(CWinInetRequest& request) {
  // With no joined socket request there is no answer to read. Otherwise the captured response is
  // parsed first so that its status is known.
  if (request.socketRequest == nullptr) return false;
  CCapturedData& answer = request.socketRequest->inData;
  answer.Parse();
  return answer.status == 401 || answer.status == 407;
}

// The raw request's head carries credentials: only such a request can answer a challenge,
// so the page's requests are searched for one only then, not for every request.
bool SignsIn(const CSocketRequest& raw) {
  // Only the head, up to the first blank line, is searched. If no blank line is found, the whole
  // captured data is searched.
  const std::string_view data(raw.outData.data);
  bool signsIn = false;
  ForEachHeaderLine(data.substr(0, data.find("\r\n\r\n")), [&](std::string_view name, std::string_view) {
    signsIn = signsIn || EqualsIgnoringCase(name, "Authorization") || EqualsIgnoringCase(name, "Proxy-Authorization");
  });
  return signsIn;
}

// The browser sent the exchange of `request` again after a challenge (`retry`), signing in
// with the credentials it has. The challenge becomes a record of its own with its socket's
// times, and the request, base page or not, goes on joined to the retry (caller holds the
// engine lock).
void FollowAnsweredChallenge(CWinInetEvents& tracker, CWinInetRequest& request, CSocketRequest& retry) {
  // `answered` is the exchange the request was joined to, the one that got the 401 or 407.
  CSocketRequest& answered = *request.socketRequest;
  // The challenge record copies the request's identity and takes the answered socket's own
  // numbers, so the retry's bytes and times stay with the request.
  CWinInetRequest* challenge = tracker.Track(std::make_unique<CWinInetRequest>(request.docId));
  challenge->verb = request.verb;
  challenge->handle = request.handle;
  challenge->host = request.host;
  challenge->object = request.object;
  challenge->scheme = request.scheme;
  challenge->secure = request.secure;
  challenge->requestHeaders = request.requestHeaders;
  challenge->peerAddress = request.peerAddress;
  challenge->socketId = answered.socketId;
  challenge->activitySeen = challenge->statusSeen = true;
  challenge->status = answered.inData.status;
  challenge->start = challenge->sendStart = answered.start;
  // With no first byte on the answered socket, the retry's start is used instead. For example,
  // answered start 1000, first byte 0 and retry start 5000 give firstByte and end both 5000, so
  // the whole wait counts as time to first byte and the download is zero.
  challenge->firstByte = answered.firstByte != 0 ? answered.firstByte : retry.start;
  challenge->end = challenge->closeTime = retry.start;
  challenge->ttfbMs = base::ClampedMs(challenge->sendStart, challenge->firstByte, tracker.ticksPerMs);
  challenge->downloadMs = base::ClampedMs(challenge->firstByte, challenge->end, tracker.ticksPerMs);
  challenge->totalMs = base::ClampedMs(challenge->start, challenge->end, tracker.ticksPerMs);
  challenge->bytesIn = answered.bytesIn;
  challenge->bytesOut = answered.bytesOut;
  challenge->socketRequest = &answered;
  answered.winInetRequest = challenge;

  // The request moves over to the retry. Its start and send start only ever move later, to the
  // retry's start, and its durations are recomputed only for the ends it already has.
  retry.winInetRequest = &request;
  request.socketRequest = &retry;
  request.socketId = retry.socketId;
  request.bytesIn = retry.bytesIn;
  if (request.sendStart < retry.start) request.sendStart = retry.start;
  if (request.start < retry.start) request.start = retry.start;
  if (request.firstByte != 0)
    request.ttfbMs = base::ClampedMs(request.sendStart, request.firstByte, tracker.ticksPerMs);
  if (request.end != 0) request.totalMs = base::ClampedMs(request.start, request.end, tracker.ticksPerMs);
}

// The TLS handshake of the request that made a connection starts when the browser says,
// unless its socket shows otherwise (caller holds the engine lock).
void TakeHandshakeStart(CWinInetRequest& request, const net::SocketSeen& socket) {
  // Only a secure request that is not joined to a raw socket request, on a socket that wrote
  // something, is checked. Here connectEnd holds the handshake start.
  if (!request.secure || request.socketRequest != nullptr || socket.writes.empty()) return;
  // The browser stamps the handshake's start just before its client hello leaves, after
  // the connect: a stamp outside that span, or none, gives way to the socket's first write.
  const int64_t tlsStart = request.connectEnd;
  const int64_t clientHello = socket.writes.front();
  // With the socket's connect at 100, its first write at 500 and a slack of 1000, a stamp of 1200
  // is kept, while 1600 or 50 becomes 500.
  if (tlsStart != 0 && tlsStart >= socket.connectStart && tlsStart <= clientHello + kBrowserStampSlack) return;
  request.connectEnd = clientHello;
}

// A linear search, used only on lists built within a single call.
template <typename Container, typename Value>
bool Holds(const Container& container, const Value& value) {
  return std::find(container.begin(), container.end(), value) != container.end();
}

}  // namespace

// The tag begins with "; " so that, placed before an agent's last ')', it reads as one more item
// inside the parentheses. snprintf cuts it to the buffer's 31 characters.
std::string UserAgentTag(int32_t buildNumber) {
  char tag[32];
  std::snprintf(tag, sizeof(tag), "; VLTR 2.%d", buildNumber);
  return tag;
}

// "A (x; y)" with the tag "; t" becomes "A (x; y; t)". An agent with no ')' gets the tag at its
// end.
std::string TagAgent(const std::string& agent, const std::string& tag) {
  std::string tagged = agent;
  const size_t close = tagged.rfind(')');
  if (close == std::string::npos) {
    tagged += tag;
  } else {
    tagged.insert(close, tag);
  }
  return tagged;
}

void RewriteUserAgentHeader(std::string& headers, const std::string& userAgent, bool tagWanted,
                            const std::string& tag) {
  // Finds the first "user-agent" anywhere in the headers, ignoring case, by searching a lowered
  // copy and using that offset in the original.
  const size_t at = AsciiLower(headers).find("user-agent");
  if (at == std::string::npos) return;
  size_t lineEnd = headers.find("\r\n", at);
  if (lineEnd == std::string::npos) lineEnd = headers.size();
  // A configured agent replaces the value, which is taken to start two characters after the colon
  // and is clamped to the line's end: "User-Agent: X\r\n" keeps "User-Agent: " and swaps out "X".
  if (!userAgent.empty()) {
    const size_t colon = headers.find(':', at);
    if (colon == std::string::npos || colon >= lineEnd) return;
    const size_t valueStart = std::min(colon + 2, lineEnd);
    headers.replace(valueStart, lineEnd - valueStart, userAgent);
    return;
  }
  // The tag is added at most once, so nothing changes when it already appears anywhere in the
  // headers.
  if (!tagWanted || headers.find(tag) != std::string::npos) return;
  // The last ')' at or before the line's end is used only if it lies on this line, at or after the
  // header's name. Otherwise the tag goes at the line's end.
  const size_t close = headers.rfind(')', lineEnd == 0 ? 0 : lineEnd - 1);
  headers.insert(close != std::string::npos && close >= at ? close : lineEnd, tag);
}

void RemoveHeaderLines(std::string& headers, std::string_view name) {
  if (name.empty()) return;
  // Each occurrence of the name, matched with case, is erased from the match through the next '\n'
  // (or to the end), and the search restarts from the beginning until none is left. An empty name
  // would match at once every time, which is why it returns early.
  for (size_t at = headers.find(name); at != std::string::npos; at = headers.find(name)) {
    const size_t lf = headers.find('\n', at);
    headers.erase(at, lf == std::string::npos ? std::string::npos : lf - at + 1);
  }
}

bool KeepsBody(std::string_view contentType) {
  // A substring test on the lowered type: "application/json; charset=utf-8" and "image/png" keep
  // their bodies, while "font/woff2" does not.
  const std::string type = AsciiLower(contentType);
  return type.find("text/") != std::string::npos || type.find("javascript") != std::string::npos ||
         type.find("json") != std::string::npos || type.find("image/") != std::string::npos;
}

CWinInetEvents::~CWinInetEvents() = default;

void CWinInetEvents::Reset() {
  CSocketEvents::Reset();
  EngineGuard lock(engineLock);
  endRequestSeen = false;
  // These hold records of the measurement that the reset has just freed.
  socketJoin.Clear();
  serverByConnectionId.clear();
  discardedRequests.clear();
  responsesByHandle.clear();
  // The named main document was one of the freed records as well.
  mainDocumentRequest = nullptr;
}

bool CWinInetEvents::MatchesFilter(std::string_view text, std::string_view pattern) {
  // Empty text never matches. An empty pattern or "*" matches anything, and a pattern equal to the
  // text ignoring case matches without a regex.
  if (text.empty()) return false;
  if (pattern.empty() || pattern == "*" || EqualsIgnoringCase(text, pattern)) return true;
  // Patterns come from a few lists and are matched for every request: compile each once.
  static std::mutex cacheLock;
  static std::unordered_map<std::string, std::shared_ptr<const platform::Regex>> cache;
  std::shared_ptr<const platform::Regex> regex;
  {
    std::lock_guard lock(cacheLock);
    const std::string key(pattern);
    const auto found = cache.find(key);
    if (found != cache.end()) {
      regex = found->second;
    } else {
      // Emptying the cache does not free a regex that a caller is still using, since each caller
      // holds its own shared pointer. Matching runs after the cache lock is released.
      if (cache.size() >= kMaxCachedFilters) cache.clear();
      regex = std::make_shared<const platform::Regex>(pattern, platform::Regex::Scope::kWholeText);
      cache.emplace(key, regex);
    }
  }
  return regex->Matches(text);
}

bool CWinInetEvents::IsBlocked(const std::string& requestUrl, bool withAdList, bool& byAdList) {
  // The ad list is consulted only when the caller asks for it and ad blocking is on, and byAdList
  // tells which list blocked. Block-list entries are trimmed and blanks are skipped. An entry
  // blocks when it occurs in the URL or matches it as a filter.
  byAdList = false;
  EngineGuard lock(engineLock);
  if (withAdList && networkSettings.blockads && IsAdBlocked(requestUrl)) {
    byAdList = true;
    return true;
  }
  for (const std::string& raw : networkSettings.blockList) {
    const std::string_view entry = TrimSpace(raw);
    if (entry.empty()) continue;
    if (requestUrl.find(entry) != std::string::npos || MatchesFilter(requestUrl, entry)) return true;
  }
  return false;
}

net::NetworkSettings CWinInetEvents::NetworkSettingsSnapshot() const {
  EngineGuard lock(engineLock);
  // A copy is returned so the caller can read the settings after the lock is released.
  return networkSettings;
}

CWinInetRequest* CWinInetEvents::RequestOf(RequestHandle handle) {
  // Returns null for an unknown handle, including one whose close has already removed it.
  const auto found = requestsByHandle.find(handle);
  return found == requestsByHandle.end() ? nullptr : found->second;
}

void CWinInetEvents::AddHeaderLines(RequestHandle handle, const std::string& lines, net::HeaderMode mode) {
  // With no services set, the header lines are dropped.
  if (requestServices != nullptr) requestServices->AddHeaders(handle, lines, mode);
}

const net::HttpResponse* CWinInetEvents::KnownResponse(RequestHandle handle) const {
  const auto found = responsesByHandle.find(handle);
  // The pointer stays valid until OnResponse overwrites the entry or a close or a reset erases it.
  return found == responsesByHandle.end() ? nullptr : &found->second;
}

net::ConnectionKey CWinInetEvents::ConnectionOf(RequestHandle handle) const {
  const net::HttpResponse* known = KnownResponse(handle);
  // An unknown handle gives a default key.
  return known != nullptr ? known->connection : net::ConnectionKey{};
}

void CWinInetEvents::SetRequestServices(net::IRequestServices* services) { requestServices = services; }

void CWinInetEvents::WithdrawRequestServices(net::IRequestServices* services) {
  // Only the services object currently set is cleared, so withdrawing an older one leaves a newer
  // one in place.
  if (requestServices == services) requestServices = nullptr;
}

void CWinInetEvents::OnMainDocument(RequestHandle handle) {
  EngineGuard lock(engineLock);
  CWinInetRequest* request = RequestOf(handle);
  // A main document named after the base page has been chosen is ignored.
  if (request != nullptr && !firstRequestSeen) mainDocumentRequest = request;
}

void CWinInetEvents::TakeBasePage(CWinInetRequest& request) {
  // The base page is taken once until firstRequestSeen is cleared. It goes to the first request
  // that reaches this point, or, when a main document is named, only to that one.
  if (firstRequestSeen || (mainDocumentRequest != nullptr && mainDocumentRequest != &request)) return;
  request.basePage = true;
  firstRequestSeen = true;
  mainDocumentRequest = nullptr;
}

void CWinInetEvents::AwaitingResponse(RequestHandle handle) {
  EngineGuard lock(engineLock);
  if (CWinInetRequest* request = RequestOf(handle)) request->activitySeen = true;
}

void CWinInetEvents::OnResponse(RequestHandle handle, const net::HttpResponse& response) {
  {
    EngineGuard lock(engineLock);
    // The response is kept per handle without its phases, which are replayed below as status steps
    // instead.
    net::HttpResponse& known = responsesByHandle[handle];
    known = response;
    known.phases.reset();
    CWinInetRequest* request = RequestOf(handle);
    // Only a network response with a connection id ties the request to its connection and records
    // that connection's server for JoinConnections. A cached response leaves both alone.
    if (request != nullptr && response.connectionId != 0 && !response.fromCache) {
      request->connectionId = response.connectionId;
      serverByConnectionId[response.connectionId] = response.connection;
      if (response.phases) {
        request->sendEnd = response.phases->sent;
        request->connectBeforeRequest = response.phases->connectBeforeRequest;
      }
    }
  }
  // The replay runs outside the locked block. Each step goes through OnStatusCallback, which takes
  // the lock itself, with the event time pinned to the phase's stamp, or to now for a zero stamp.
  if (!response.phases) return;
  const net::NetworkPhases& phases = *response.phases;
  const auto step = [&](int64_t ticks, net::RequestStatus status) {
    platform::ScopedEventTime pin(ticks != 0 ? ticks : platform::NowTicks());
    OnStatusCallback(handle, status);
  };
  // The name-resolution and connect steps are replayed only when their start was stamped, and
  // their end only within them. The send, sent and response steps are always replayed.
  if (phases.resolving != 0) {
    step(phases.resolving, {.step = net::RequestStep::kResolvingName, .text = response.host});
    if (phases.resolved != 0) step(phases.resolved, {.step = net::RequestStep::kNameResolved});
  }
  if (phases.connecting != 0) {
    step(phases.connecting, {.step = net::RequestStep::kConnectingToServer});
    if (phases.connected != 0) step(phases.connected, {.step = net::RequestStep::kConnectedToServer});
  }
  step(phases.sending, {.step = net::RequestStep::kSendingRequest});
  step(phases.sent, {.step = net::RequestStep::kRequestSent, .bytes = phases.bytesSent});
  step(phases.headersReceived, {.step = net::RequestStep::kResponseReceived, .bytes = phases.bytesReceived});
}

void CWinInetEvents::TakeSocketBytes(CWinInetRequest& request) {
  if (request.socketRequest == nullptr) return;
  // The socket's counts replace whatever the browser reported.
  request.bytesIn = request.socketRequest->bytesIn;
  request.bytesOut = request.socketRequest->bytesOut;
}

void CWinInetEvents::FinishStatus(CWinInetRequest& request) {
  request.Complete(false);
  // An ignored request does not move the page's last request or activity time.
  if (!request.ignored) lastRequestTime = lastActivityTime = request.end;
  TakeSocketBytes(request);
}

void CWinInetEvents::LinkSocketConnect(CSocketConnect* connect) {
  if (connect == nullptr) return;
  EngineGuard lock(engineLock);
  const net::SocketConnectSeen seen{net::KeyOf(*connect), connect->address, connect->port, connect->socketId};
  // The join cannot see the engine's lock: it is handed the open requests, not the list.
  const std::vector<const CWinInetRequest*> open(openRequests.begin(), openRequests.end());
  CWinInetRequest* request =
      socketJoin.SocketConnected(seen, [&](const CWinInetRequest* waiting) { return Holds(open, waiting); });
  // When the join returns a waiting request, that request takes the connect's peer and socket id.
  if (request != nullptr) TakeConnect(*request, seen);
}

void CWinInetEvents::LinkSocketRequest(CSocketRequest* request) {
  if (request == nullptr) return;
  EngineGuard lock(engineLock);
  // A raw request that the join pairs with a browser request is joined at once.
  if (CWinInetRequest* browserRequest = socketJoin.SocketRequestSent(request)) {
    JoinSocketRequest(*browserRequest, *request);
    return;
  }
  // The browser's request it already joined may have been answered with a challenge.
  if (!SignsIn(*request)) return;
  // Browser requests are tried newest first. One qualifies only when it has a different joined
  // exchange that net::SameExchange accepts as this one's and that was answered with a 401 or 407.
  const net::ConnectionKey key = net::KeyOf(*request);
  for (auto event = events.rbegin(); event != events.rend(); ++event) {
    if ((*event)->type != kWinInetRequestType) continue;
    auto& browserRequest = static_cast<CWinInetRequest&>(**event);
    if (browserRequest.socketRequest == nullptr || browserRequest.socketRequest == request ||
        !net::SameExchange(net::KeyOf(*browserRequest.socketRequest), browserRequest, key, *request) ||
        !ChallengeAnswered(browserRequest)) {
      continue;
    }
    // The raw request is claimed from the join first, so the join cannot also hand it to another
    // request.
    socketJoin.SocketRequestClaimed(request);
    FollowAnsweredChallenge(*this, browserRequest, *request);
    return;
  }
}

void CWinInetEvents::TakeConnect(CWinInetRequest& request, const net::SocketConnectSeen& connect) {
  SetPeer(request, connect.address, connect.port);
  request.socketId = connect.socketId;
}

void CWinInetEvents::JoinSocketRequest(CWinInetRequest& request, CSocketRequest& raw) {
  // Each side points to the other, and the peer and socket id come from the raw request.
  raw.winInetRequest = &request;
  request.socketRequest = &raw;
  SetPeer(request, raw.address, raw.port);
  request.socketId = raw.socketId;
  // The socket's own count stands: its response may have arrived before either report.
  request.bytesIn = raw.bytesIn;
}

void CWinInetEvents::ProcessResults() {
  {
    EngineGuard lock(engineLock);
    // The page is over: a half still waiting has lost its other half, and the records
    // these lists point to may go now.
    socketJoin.Clear();
    // The order matters. JoinConnections gives socket ids and peers to requests with no raw socket
    // request, and TakeConnectsFromSockets then sets times for those that have one. The base class
    // processes the results after the lock is released.
    JoinConnections();
    TakeConnectsFromSockets();
  }
  CSocketEvents::ProcessResults();
}

void CWinInetEvents::JoinConnections() {
  // connections and the parallel vectors below share one index per browser connection id.
  // indexById assigns these indexes in the order the ids first appear among the events.
  std::vector<net::BrowserConnection> connections;
  // The request of each connection that made it during the page, if one did.
  std::vector<CWinInetRequest*> connectingRequests;
  std::unordered_map<uint64_t, size_t> indexById;
  std::vector<std::pair<size_t, CWinInetRequest*>> carried;
  // One entry per socket id, filled from connects (connect start) and raw requests (write times).
  // Socket id 0 has nothing to match and is skipped.
  std::unordered_map<int32_t, net::SocketSeen> socketsById;
  std::unordered_map<int32_t, int64_t> connectEndBySocketId;
  // Per connection: the request it carried first, and whether any of its requests has
  // connect times from the browser.
  std::vector<CWinInetRequest*> firstCarried;
  std::vector<bool> hasConnectTimes;
  const auto socketOf = [&](int32_t socketId, const std::array<uint8_t, 4>& address,
                            uint16_t port) -> net::SocketSeen& {
    net::SocketSeen& socket = socketsById[socketId];
    socket.socketId = socketId;
    std::memcpy(&socket.address, address.data(), sizeof(socket.address));
    socket.port = port;
    return socket;
  };
  for (const auto& event : events) {
    if (event->type == kSocketConnectType) {
      const auto& connect = static_cast<const CSocketConnect&>(*event);
      if (connect.socketId == 0) continue;
      socketOf(connect.socketId, connect.address, connect.port).connectStart = connect.stampedStart;
      connectEndBySocketId[connect.socketId] = connect.end;
      continue;
    }
    if (event->type == kSocketRequestType) {
      const auto& raw = static_cast<const CSocketRequest&>(*event);
      if (raw.socketId == 0) continue;
      net::SocketSeen& socket = socketOf(raw.socketId, raw.address, raw.port);
      socket.writes.insert(socket.writes.end(), raw.sendTimes.begin(), raw.sendTimes.end());
      continue;
    }
    if (event->type != kWinInetRequestType) continue;
    auto* request = static_cast<CWinInetRequest*>(event.get());
    if (request->connectionId == 0) continue;
    // try_emplace returns the existing index, or reserves connections.size() for a new id. Every
    // parallel vector grows by one in the same step, so the index stays shared.
    const auto [found, added] = indexById.try_emplace(request->connectionId, connections.size());
    if (added) {
      const auto server = serverByConnectionId.find(request->connectionId);
      net::BrowserConnection connection;
      // A connection whose server was never recorded keeps a zero address and port.
      if (server != serverByConnectionId.end()) {
        connection.address = server->second.address;
        connection.port = server->second.port;
      }
      connections.push_back(connection);
      connectingRequests.push_back(nullptr);
      firstCarried.push_back(nullptr);
      hasConnectTimes.push_back(false);
    }
    net::BrowserConnection& connection = connections[found->second];
    if (request->sendStart != 0) connection.sendWindows.emplace_back(request->sendStart, request->sendEnd);
    // The connection's connect times come from its earliest-connecting request, leaving out
    // requests whose connect came before the request itself.
    if (request->connectStart != 0 && !request->connectBeforeRequest &&
        (connection.connectStart == 0 || request->connectStart < connection.connectStart)) {
      connection.connectStart = request->connectStart;
      connection.connectEnd = request->connectEnd;
      connectingRequests[found->second] = request;
    }
    // A request's send time falls back to its start, and the earliest sender counts as the first
    // request the connection carried.
    const int64_t sent = request->sendStart != 0 ? request->sendStart : request->start;
    if (sent != 0 && (connection.firstSend == 0 || sent < connection.firstSend)) {
      connection.firstSend = sent;
      firstCarried[found->second] = request;
    }
    if (request->connectStart != 0) hasConnectTimes[found->second] = true;
    // The first raw socket found on one of its requests marks the connection as already bound, and
    // such a connection gets no connect inferred below.
    if (request->socketRequest != nullptr && connection.joinedSocketId == 0) {
      connection.joinedSocketId = request->socketRequest->socketId;
    }
    carried.emplace_back(found->second, request);
  }
  if (connections.empty()) return;
  // Oldest first, so that a socket only the later of two connections could have used is
  // not taken by the earlier one.
  std::vector<size_t> order(connections.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // A stable sort by first send: firstSend values 300, 100 and 0 give the order 2, 1, 0, and ties
  // keep the order in which the ids appeared.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return connections[a].firstSend < connections[b].firstSend; });
  std::vector<net::BrowserConnection> ordered;
  for (const size_t i : order) ordered.push_back(connections[i]);
  std::vector<net::SocketSeen> sockets;
  for (auto& [id, socket] : socketsById) {
    // Each socket's writes are sorted by time, and the sockets are passed in ascending id, so
    // BindConnections sees the same input whatever the hash map's order.
    std::sort(socket.writes.begin(), socket.writes.end());
    sockets.push_back(socket);
  }
  std::sort(sockets.begin(), sockets.end(),
            [](const net::SocketSeen& a, const net::SocketSeen& b) { return a.socketId < b.socketId; });
  const std::vector<net::ConnectionBinding> orderedBindings = net::BindConnections(ordered, sockets);
  std::vector<net::ConnectionBinding> bindings(connections.size());
  // Puts each binding back at its connection's original index: with the order 2, 1, 0,
  // orderedBindings[0] goes to bindings[2].
  for (size_t i = 0; i < order.size(); ++i) bindings[order[i]] = orderedBindings[i];

  // Per reason, first counts requests and second counts connections left unbound.
  std::map<net::ConnectionJoin, std::pair<int32_t, int32_t>> unjoinedByReason;  // requests, connections
  for (size_t c = 0; c < bindings.size(); ++c) {
    if (bindings[c].join != net::ConnectionJoin::kJoined) ++unjoinedByReason[bindings[c].join].second;
  }
  for (const auto& [c, request] : carried) {
    const net::ConnectionBinding& binding = bindings[c];
    // A request already joined to its own raw socket request keeps that socket. Any other takes
    // the binding's socket id and, when bound and lacking a peer, gets the browser's server as its
    // peer.
    if (request->socketRequest != nullptr) continue;
    request->socketId = binding.socketId;
    if (binding.join != net::ConnectionJoin::kJoined) {
      ++unjoinedByReason[binding.join].first;
    } else if (request->PeerIpv4() == 0) {
      SetPeer(*request, AddressBytes(connections[c].address), connections[c].port);
    }
  }
  for (size_t c = 0; c < bindings.size(); ++c) {
    // Only bound connections with no raw socket joined get connect times from their bound socket.
    if (bindings[c].join != net::ConnectionJoin::kJoined || connections[c].joinedSocketId != 0) continue;
    const net::SocketSeen& socket = socketsById.at(bindings[c].socketId);
    if (connectingRequests[c] != nullptr) {
      // The request that made the connection only has its handshake start checked.
      TakeHandshakeStart(*connectingRequests[c], socket);
    } else if (socket.connectStart != 0 && firstCarried[c] != nullptr && !hasConnectTimes[c]) {
      // Pre-connected during the page: the first request it carried gets its connect.
      CWinInetRequest& first = *firstCarried[c];
      first.connectStart = socket.connectStart;
      // A connect with no recorded end reads 0 here and falls back to the connect's start. The
      // request's start moves back to the connect when that is earlier.
      first.connectEnd = connectEndBySocketId[socket.socketId];
      if (first.connectEnd == 0) first.connectEnd = socket.connectStart;
      if (first.start == 0 || first.connectStart < first.start) first.start = first.connectStart;
    }
  }
  for (const auto& [reason, counts] : unjoinedByReason) {
    // One log line for each reason that left anything unbound.
    platform::Log("[Veltrane] - %d requests on %d connections not joined to a socket: %s\n", counts.first,
                  counts.second, std::string(net::ConnectionJoinText(reason)).c_str());
  }
}

void CWinInetEvents::TakeConnectsFromSockets() {
  std::vector<CSocketConnect*> connects;
  std::vector<CDnsLookup*> lookups;
  std::vector<CWinInetRequest*> joined;
  for (const auto& event : events) {
    switch (event->type) {
      case kSocketConnectType: connects.push_back(static_cast<CSocketConnect*>(event.get())); break;
      case kDnsLookupType: lookups.push_back(static_cast<CDnsLookup*>(event.get())); break;
      case kWinInetRequestType: {
        auto* request = static_cast<CWinInetRequest*>(event.get());
        // Only requests joined to a raw socket request take times from the sockets. For the
        // others, a host that is an address literal clears the browser's name lookup.
        if (request->socketRequest != nullptr) {
          joined.push_back(request);
        } else if (IsAddressLiteral(request->host)) {
          // Nothing is looked up for an address, whatever the browser's timing says.
          request->dnsStart = request->dnsEnd = 0;
          request->dnsMs = -1;
        }
        break;
      }
      default: break;
    }
  }
  const auto sentAt = [](const CWinInetRequest* request) {
    return request->sendStart != 0 ? request->sendStart : request->start;
  };
  // Joined requests are visited in send order, so when several share a socket the earliest sender
  // claims its connect.
  std::stable_sort(joined.begin(), joined.end(),
                   [&](const CWinInetRequest* a, const CWinInetRequest* b) { return sentAt(a) < sentAt(b); });
  std::vector<const CSocketConnect*> connectsTaken;
  std::vector<const CDnsLookup*> lookupsTaken;
  // A name counts once in the page, however often the browser asked for it.
  std::vector<std::string> namesResolved;
  // A lookup is marked taken even when its name has already been counted, but only the first
  // request for a name gets its times.
  const auto takeLookup = [&](CWinInetRequest& request, const CDnsLookup& lookup) {
    lookupsTaken.push_back(&lookup);
    if (Holds(namesResolved, lookup.name)) return;
    namesResolved.push_back(lookup.name);
    request.dnsStart = lookup.start;
    request.dnsEnd = lookup.end;
  };
  for (CWinInetRequest* request : joined) {
    // A joined request's own lookup and connect times from the browser are dropped, so it keeps
    // only what its socket shows. -1 milliseconds means none.
    request->dnsStart = request->dnsEnd = request->connectStart = request->connectEnd = 0;
    request->dnsMs = request->connectMs = -1;
    // The socket's connect of this page: the latest on its handle before the request went
    // out (a handle number is used again once its socket is closed).
    const CSocketRequest& raw = *request->socketRequest;
    const CSocketConnect* connect = nullptr;
    // The connect chosen is the last one, in event order, on the same socket handle that started
    // no later than the raw request.
    for (const CSocketConnect* candidate : connects) {
      if (candidate->socket == raw.socket && candidate->start <= raw.start) connect = candidate;
    }
    // Each connect goes to one request only, so a later request on a reused connection gets no
    // connect or lookup.
    if (connect == nullptr || Holds(connectsTaken, connect)) continue;
    connectsTaken.push_back(connect);
    // Its whole length, also when it began before time zero (a pre-connect of the page).
    request->connectStart = connect->stampedStart;
    request->connectEnd = connect->end;
    if (connect->dnsLookup != nullptr && !Holds(lookupsTaken, connect->dnsLookup)) {
      takeLookup(*request, *connect->dnsLookup);
    }
  }
  // A name looked up only for connections that carried nothing was still resolved: it goes
  // to the first request for it.
  for (const CDnsLookup* lookup : lookups) {
    // An untaken lookup goes to the first joined request, in send order, whose host without its
    // port equals the lookup's name ignoring case. If that name was already counted, the lookup is
    // only marked as taken.
    if (Holds(lookupsTaken, lookup)) continue;
    for (CWinInetRequest* request : joined) {
      if (!EqualsIgnoringCase(HostOf(request->host), lookup->name)) continue;
      takeLookup(*request, *lookup);
      break;
    }
  }
  // A request starts with its first phase, even one that came before the browser asked
  // for it (a pre-connect).
  for (CWinInetRequest* request : joined) {
    // The start moves back to the lookup or connect start when either comes earlier, and a zero
    // phase is skipped. For example, start 500, dnsStart 300 and connectStart 400 give a start of
    // 300.
    for (const int64_t phase : {request->dnsStart, request->connectStart}) {
      if (phase != 0 && (request->start == 0 || phase < request->start)) request->start = phase;
    }
  }
}

void CWinInetEvents::BeforeInternetOpen(std::string& agent) {
  // Calls made while inactive are left as the browser made them.
  if (!active) return;
  EngineGuard lock(engineLock);
  // A configured agent replaces the browser's outright. Otherwise the build tag is added once,
  // when tagging is wanted.
  if (!networkSettings.userAgent.empty()) {
    agent = networkSettings.userAgent;
    return;
  }
  const std::string tag = UserAgentTag(buildNumber);
  if (TagWanted() && agent.find(tag) == std::string::npos) agent = TagAgent(agent, tag);
}

void CWinInetEvents::AfterInternetOpen(RequestHandle internet, const std::string&, uint32_t, const std::string&,
                                       const std::string&, uint32_t flags) {
  EngineGuard lock(engineLock);
  // Records whether an internet handle is asynchronous, and AfterInternetConnect passes this on to
  // its connect handles.
  asyncByHandle[internet] = (flags & wininet::kFlagAsync) != 0;
}

void CWinInetEvents::BeforeInternetConnect(RequestHandle, std::string& serverName) {
  EngineGuard lock(engineLock);
  // Every matching override is applied in turn, so a later entry is compared against a name that
  // an earlier one already replaced. "*" matches any name.
  for (const auto& [host, replacement] : networkSettings.hostUrlOverrides) {
    if (host == "*" || EqualsIgnoringCase(host, serverName)) serverName = replacement;
  }
}

void CWinInetEvents::AfterInternetConnect(RequestHandle connect, const std::string& serverName,
                                          RequestHandle internet) {
  EngineGuard lock(engineLock);
  // The connect handle's host is used to build each request's URL in BeforeHttpOpenRequest.
  hostByConnectHandle[connect] = serverName;
  const auto async = asyncByHandle.find(internet);
  // A connect handle whose internet handle is unknown gets no entry and is then tracked as if
  // asynchronous.
  if (async != asyncByHandle.end()) asyncByHandle[connect] = async->second;
}

std::unique_ptr<CWinInetRequest> CWinInetEvents::BeforeHttpOpenRequest(RequestHandle connect, const std::string& verb,
                                                                       std::string& object, const std::string&,
                                                                       const std::string&, const std::string&,
                                                                       uint32_t& flags, uint64_t, bool& blocked) {
  blocked = false;
  if (!active) return nullptr;
  {
    EngineGuard lock(engineLock);
    const auto async = asyncByHandle.find(connect);
    // Only a handle known to be synchronous is left untracked; an unknown handle is tracked.
    if (async != asyncByHandle.end() && !async->second) return nullptr;
  }
  // PingThreadWindows runs while the lock is released between the two blocks.
  PingThreadWindows();
  EngineGuard lock(engineLock);
  const auto known = hostByConnectHandle.find(connect);
  std::string host = known != hostByConnectHandle.end() ? known->second : std::string();
  const bool secure = (flags & wininet::kFlagSecure) != 0;
  // The blocking check uses the URL with the host as the browser gave it, before any override.
  const std::string requestUrl = (secure ? "https://" : "http://") + host + object;
  bool byAdList = false;
  blocked = IsBlocked(requestUrl, true, byAdList);
  // Only the first matching override applies: host "a.com" and object "/x" with a.com mapped to
  // "p" become host "p" and object "/a.com/x".
  for (const auto& [pattern, replacement] : networkSettings.hostUrlOverrides) {
    if (pattern != "*" && !EqualsIgnoringCase(pattern, host)) continue;
    object = "/" + host + object;
    host = replacement;
    break;
  }
  // A blocked request is recorded on the list that blocked it and gets no record.
  if (blocked) {
    (byAdList ? blockedAdRequests : blockedRequests).push_back(requestUrl);
    return nullptr;
  }
  auto request = std::make_unique<CWinInetRequest>(currentDocument);
  // The document id stays 0 until the request starts, when StartAt sets it.
  request->docId = 0;
  request->host = host;
  request->verb = verb;
  request->object = object;
  request->scheme = secure ? "https:" : "http:";
  request->secure = secure;
  lastActivityTime = platform::NowTicks();
  return request;
}

void CWinInetEvents::AfterHttpOpenRequest(RequestHandle handle, std::unique_ptr<CWinInetRequest> owned,
                                          uint32_t openError) {
  if (owned == nullptr) return;
  // Held throughout: a reset on another thread would free the record under its feet.
  EngineGuard lock(engineLock);
  // The start the record was made with is kept as its open time before start is changed below.
  owned->openTime = owned->start;
  // Track takes ownership, and the record stays among the page's events after its handle closes.
  CWinInetRequest* request = Track(std::move(owned));
  try {
    request->handle = handle;
    // A failed open has no handle to be found by.
    if (handle != 0) requestsByHandle[handle] = request;
    // Open requests are kept newest first.
    openRequests.push_front(request);
    AddBasicAuthHeader(handle);
    ApplyHostOverride(request);
    // A successful open clears start, so the first network phase sets it through StartAt. A failed
    // open is complete at once, with the error as its status, or with 90000 plus the error when
    // the error is 399 or less: error 12 gives 90012.
    if (openError == 0) {
      request->start = 0;
    } else {
      request->start = request->openTime;
      request->docId = currentDocument;
      request->status = openError > 399 ? static_cast<int32_t>(openError) : static_cast<int32_t>(90000 + openError);
      request->activitySeen = true;
      request->Complete(false);
    }
    if (active && !request->ignored) lastActivityTime = platform::NowTicks();
  } catch (const std::exception& fault) {
    // A fault here must not reach the browser's call.
    platform::Log("[Veltrane] - Request open: the request's record was dropped (%s)\n", fault.what());
  } catch (...) {
    platform::Log("[Veltrane] - Request open: the request's record was dropped\n");
  }
}

void CWinInetEvents::AddBasicAuthHeader(RequestHandle handle) {
  std::string credentials;
  {
    EngineGuard lock(engineLock);
    // Credentials set by a script replace the configured ones and stay in place for later
    // requests.
    if (!networkSettings.scriptBasicAuth.empty()) networkSettings.basicAuth = networkSettings.scriptBasicAuth;
    credentials = networkSettings.basicAuth;
  }
  // Credentials without a ':' add nothing.
  if (credentials.find(':') == std::string::npos) return;
  const std::string encoded = base::Base64Encode(credentials);
  if (encoded.size() > kMaxAuthEncoding) return;
  AddHeaderLines(handle, "Authorization: Basic " + encoded + "\r\n", net::HeaderMode::kReplaceOrAdd);
}

void CWinInetEvents::ApplyHostOverride(CWinInetRequest* request) {
  EngineGuard lock(engineLock);
  if (networkSettings.hostOverrides.empty() || request == nullptr || request->host.empty()) return;
  // Only the first matching override is applied. Host is set to the replacement, and the original
  // host is passed along in x-Host.
  for (const auto& [host, replacement] : networkSettings.hostOverrides) {
    if (host != "*" && !EqualsIgnoringCase(host, request->host)) continue;
    AddHeaderLines(request->handle, "Host: " + replacement + "\r\n", net::HeaderMode::kReplaceOrAdd);
    AddHeaderLines(request->handle, "x-Host: " + request->host + "\r\n", net::HeaderMode::kReplaceOrAdd);
    return;
  }
}

void CWinInetEvents::BeforeHttpSendRequest(RequestHandle handle, std::string& headers, const void*, uint32_t) {
  if (!active) return;
  EngineGuard lock(engineLock);
  CWinInetRequest* request = RequestOf(handle);
  // The rewrite works on the header text the browser passes to this call.
  RewriteUserAgentHeader(headers, networkSettings.userAgent, TagWanted(), UserAgentTag(buildNumber));
  if (request != nullptr) {
    // A header line applies only to a request whose host matches the line's pattern. An empty
    // pattern matches any non-empty host.
    for (const auto& [line, pattern] : networkSettings.addHeaders) {
      if (line.empty() || !MatchesFilter(request->host, pattern)) continue;
      AddHeaderLines(handle, line + "\r\n", net::HeaderMode::kAdd);
    }
    // A set line replaces any header of that name through the services and also removes same-name
    // lines from the text being sent, so the value does not go out twice. Searching from 1 keeps a
    // colon at position 0 from ending the name.
    for (const auto& [line, pattern] : networkSettings.setHeaders) {
      if (line.empty() || !MatchesFilter(request->host, pattern)) continue;
      AddHeaderLines(handle, line + "\r\n", net::HeaderMode::kReplaceOrAdd);
      const size_t colon = line.find(':', 1);
      if (colon != std::string::npos) RemoveHeaderLines(headers, TrimSpace(std::string_view(line).substr(0, colon)));
    }
  }
  ApplyHostOverride(request);
  // Certificate errors are ignored by adding the ignore flags to the handle's current security
  // flags, and only when those flags could be read.
  if (request != nullptr && request->secure && networkSettings.ignoreSSL && requestServices != nullptr) {
    uint32_t securityFlags = 0;
    if (requestServices->SecurityFlags(handle, securityFlags)) {
      requestServices->SetSecurityFlags(handle, securityFlags | net::kSecurityIgnoreFlags);
    }
  }
  if (request != nullptr && !request->ignored) lastActivityTime = platform::NowTicks();
}

void CWinInetEvents::BeforeHttpAddRequestHeaders(RequestHandle, std::string& headers, uint32_t) {
  if (!active) return;
  EngineGuard lock(engineLock);
  RewriteUserAgentHeader(headers, networkSettings.userAgent, TagWanted(), UserAgentTag(buildNumber));
}

void CWinInetEvents::OnStatusCallback(RequestHandle handle, const net::RequestStatus& status) {
  if (!active) return;
  EngineGuard lock(engineLock);
  if (CWinInetRequest* request = RequestOf(handle)) {
    CWinInetRequest& r = *request;
    const int64_t now = platform::NowTicks();
    // Each step goes to its handler. A step for an unknown handle is dropped, but the thread
    // windows are still pinged.
    switch (status.step) {
      case net::RequestStep::kResolvingName: OnResolvingNameStatus(r, status, now); break;
      case net::RequestStep::kNameResolved:
        // A resolved step without a preceding resolving step sets no times.
        if (r.dnsStart != 0) {
          r.dnsEnd = now;
          r.dnsMs = base::ClampedMs(r.dnsStart, now, ticksPerMs);
        }
        break;
      case net::RequestStep::kConnectingToServer: OnConnectingStatus(handle, r, now); break;
      case net::RequestStep::kConnectedToServer: OnConnectedStatus(r, now); break;
      case net::RequestStep::kSendingRequest: OnSendingRequestStatus(handle, r, now); break;
      case net::RequestStep::kRequestSent: OnRequestSentStatus(handle, r, status); break;
      case net::RequestStep::kResponseReceived:
        // The bytes received are added, and the request is completed as soon as its response
        // arrives.
        r.bytesIn += status.bytes;
        r.Complete(true);
        if (!r.ignored) lastRequestTime = lastActivityTime = r.end;
        TakeSocketBytes(r);
        break;
      case net::RequestStep::kRequestComplete: OnRequestComplete(handle, r, status); break;
      case net::RequestStep::kRedirect: OnRedirect(handle, r, status); break;
    }
    if (!r.ignored) lastActivityTime = platform::NowTicks();
  }
  PingThreadWindows();
}

void CWinInetEvents::StartAt(CWinInetRequest& request, int64_t point) {
  // The first phase to arrive sets the start and the document id, and later calls leave both
  // alone.
  if (request.start != 0) return;
  request.start = point;
  request.docId = currentDocument;
}

void CWinInetEvents::OnResolvingNameStatus(CWinInetRequest& r, const net::RequestStatus& status, int64_t now) {
  r.activitySeen = r.statusSeen = true;
  // The name as the browser gave it is kept as UTF-8, and a lookup start that is already set is
  // kept.
  r.resolvedName = Utf8FromRaw(status.text);
  if (r.dnsStart == 0) r.dnsStart = now;
  StartAt(r, r.dnsStart);
}

void CWinInetEvents::OnConnectingStatus(RequestHandle handle, CWinInetRequest& r, int64_t now) {
  r.activitySeen = r.statusSeen = true;
  if (r.connectStart == 0) r.connectStart = now;
  // A carried lookup time is taken only by a request with no lookup of its own, and it ends where
  // the connect starts. With 30 ms carried and 10000 ticks per millisecond, a connect at tick T
  // gives a lookup from T - 300000 to T.
  const int32_t carried = carriedDnsMs.load();
  if (carried > 0 && r.dnsMs == -1) {
    carriedDnsMs = 0;
    r.dnsMs = carried;
    r.dnsEnd = r.connectStart;
    r.dnsStart = r.connectStart - carried * ticksPerMs;
    StartAt(r, r.dnsStart);
  }
  StartAt(r, r.connectStart);
  const net::ConnectionKey key = ConnectionOf(handle);
  // A peer missing from the request comes from the response's connection key. If the join then
  // returns a connect for this request, the request takes that connect's peer and socket id.
  if (r.PeerIpv4() == 0 && key.address != 0) SetPeer(r, AddressBytes(key.address), key.port);
  if (const auto connect = socketJoin.RequestConnecting(key, &r)) TakeConnect(r, *connect);
}

void CWinInetEvents::OnConnectedStatus(CWinInetRequest& r, int64_t now) {
  // A connected step with no connecting step before it sets no times, but the join is still told
  // the request is done connecting. The connect time is passed on as the server's round trip.
  if (r.connectStart != 0) {
    r.connectEnd = now;
    r.connectMs = base::ClampedMs(r.connectStart, now, ticksPerMs);
    SetServerRtt(r.PeerIpv4(), r.connectMs);
  }
  socketJoin.RequestDoneConnecting(&r);
}

void CWinInetEvents::OnSendingRequestStatus(RequestHandle handle, CWinInetRequest& r, int64_t now) {
  r.activitySeen = r.statusSeen = true;
  // The host override is applied again before sending, and the base page is chosen at the first
  // send.
  ApplyHostOverride(&r);
  if (r.sendStart == 0) r.sendStart = now;
  TakeBasePage(r);
  StartAt(r, r.sendStart);
  uint32_t securityFlags = 0;
  // The services' secure flag can only turn secure on, never off.
  if (requestServices != nullptr && requestServices->SecurityFlags(handle, securityFlags) &&
      (securityFlags & net::kSecurityFlagSecure) != 0) {
    r.secure = true;
  }
  // Handshake time runs from connect end to send start and is set only once.
  if (r.sslMs == -1 && r.secure && r.connectEnd != 0) {
    r.sslMs = base::ClampedMs(r.connectEnd, r.sendStart, ticksPerMs);
  }
  // Headers and host that are missing from the request are filled in from the response known for
  // its handle.
  if (const net::HttpResponse* known = KnownResponse(handle)) {
    if (r.requestHeaders.empty() && !known->requestHeaders.empty()) r.requestHeaders = known->requestHeaders;
    if (r.host.empty() && !known->host.empty()) r.host = known->host;
  }
}

void CWinInetEvents::OnRequestSentStatus(RequestHandle handle, CWinInetRequest& r, const net::RequestStatus& status) {
  r.bytesOut += status.bytes;
  // Only the first sent step joins the request to a raw socket request.
  if (r.socketRequest != nullptr) return;
  const net::ConnectionKey key = ConnectionOf(handle);
  CSocketRequest* raw = socketJoin.RequestSent(key, &r);
  if (raw == nullptr) return;
  JoinSocketRequest(r, *raw);
  // Signed in after a challenge: the retry went out before the browser told of the request.
  if (ChallengeAnswered(r)) {
    if (CSocketRequest* retry = socketJoin.TakeWaitingSocketRequest(key, r)) FollowAnsweredChallenge(*this, r, *retry);
  }
}

void CWinInetEvents::OnRequestComplete(RequestHandle handle, CWinInetRequest& r, const net::RequestStatus& status) {
  // A failure sets the status only when the request has none yet.
  if (r.status == 0 || r.status == -1) {
    if (status.failed) r.status = static_cast<int32_t>(status.error);
    // A page that cannot be reached never sends; its failed first request is still the
    // base page, so the page reports its failure (and the name-error marker).
    if (status.failed && r.statusSeen && r.sendStart == 0) TakeBasePage(r);
  }
  const net::HttpResponse* known = KnownResponse(handle);
  if (r.responseHeaders.empty() && known != nullptr && !known->responseHeaders.empty()) {
    r.responseHeaders = known->responseHeaders;
    // The status is read from the status line: in "HTTP/1.1 200 OK", at most 10 characters after
    // the first space are read, and their leading 200 becomes the status. A non-positive result
    // leaves the status unchanged.
    const size_t space = r.responseHeaders.find(' ');
    if (space != std::string::npos) {
      const std::string digits = r.responseHeaders.substr(space + 1, 10);
      const int32_t code = base::LeadingInt32(digits);
      if (code > 0) r.status = code;
    }
  }
  if ((r.status == 0 || r.status == -1) && known != nullptr && known->status != 0) r.status = known->status;
  // A response from the cache is reported as 304, with its real headers kept in
  // cachedResponseHeaders.
  if (known != nullptr && known->fromCache) {
    r.status = 304;
    r.cachedResponseHeaders = r.responseHeaders;
    r.responseHeaders = kCachedPseudoHeaders;
  }
  r.Complete(false);
  if (!r.ignored) lastRequestTime = lastActivityTime = r.end;
  if (r.socketRequest != nullptr) {
    TakeSocketBytes(r);
    // The raw socket's status, when it has one, wins over everything set above, including 304.
    const int32_t rawStatus = r.socketRequest->inData.status;
    if (rawStatus != 0 && rawStatus != -1) r.status = rawStatus;
  }
}

void CWinInetEvents::OnRedirect(RequestHandle handle, CWinInetRequest& r, const net::RequestStatus& status) {
  // The target is read before the hop is finished and its handle record closed.
  const std::string target = Utf8FromRaw(status.text);
  FinishStatus(r);
  if (const net::HttpResponse* known = KnownResponse(handle)) {
    if (r.responseHeaders.empty() && !known->responseHeaders.empty()) r.responseHeaders = known->responseHeaders;
    if (known->status != 0) r.status = known->status;
  }
  // Read before the close, which clears mainDocumentRequest for this record.
  const bool mainDocument = mainDocumentRequest == &r;
  OnInternetCloseHandle(handle);

  bool byAdList = false;
  // The ad list is not consulted for redirect targets. A blocked target has its handle closed and
  // gets no record.
  if (IsBlocked(target, false, byAdList)) {
    blockedRequests.push_back(target);
    if (requestServices != nullptr) requestServices->CloseHandle(handle);
    return;
  }
  CWinInetRequest* next = Track(std::make_unique<CWinInetRequest>(currentDocument));
  // The base page moves to the new hop, and the redirect is counted.
  if (r.basePage) {
    ++basePageRedirects;
    r.basePage = false;
    next->basePage = true;
  }
  // The main document goes on in the request of its redirect.
  if (mainDocument) mainDocumentRequest = next;
  next->verb = r.verb;
  next->handle = r.handle;
  // The target's pieces fill the new record, and a scheme beginning with "https" in any case makes
  // it secure. Without a parsed target, the new record keeps only its verb and handle.
  if (status.target) {
    const net::UrlParts& parts = *status.target;
    next->host = parts.Authority();
    next->object = parts.Object();
    next->scheme = parts.scheme + ":";
    next->secure = parts.scheme.size() >= 5 && EqualsIgnoringCase(parts.scheme.substr(0, 5), "https");
  }
  // The same handle now finds the new hop.
  requestsByHandle[handle] = next;
  openRequests.push_front(next);
  ApplyHostOverride(next);
}

void CWinInetEvents::OnInternetReadFile(RequestHandle handle, const void* buffer, uint32_t bytesRead) {
  // A read of zero bytes into a buffer is ignored, while a null buffer passes through and marks
  // activity.
  if (!active || (bytesRead == 0 && buffer != nullptr)) return;
  EngineGuard lock(engineLock);
  CWinInetRequest* request = RequestOf(handle);
  if (request == nullptr) return;
  CWinInetRequest& r = *request;
  const net::HttpResponse* known = KnownResponse(handle);
  r.activitySeen = true;
  // A request that reads without any network status was served from the cache. It takes the known
  // headers and status and is completed now.
  if (!r.statusSeen) {
    // Served from the cache: no network status came.
    if (known != nullptr) {
      if (r.requestHeaders.empty() && !known->requestHeaders.empty()) r.requestHeaders = known->requestHeaders;
      if (r.cachedResponseHeaders.empty()) r.cachedResponseHeaders = known->responseHeaders;
      if (r.status == -1 && known->status != 0) r.status = known->status;
    }
    r.Complete(true);
  }
  if (r.contentType.empty() && known != nullptr) r.contentType = known->contentType;
  // Only kept content types keep their body bytes, and bodyLength counts only the kept bytes.
  if (buffer != nullptr && KeepsBody(r.contentType)) {
    r.body.append(static_cast<const char*>(buffer), bytesRead);
    r.bodyLength += bytesRead;
  }
}

void CWinInetEvents::OnResponseBody(RequestHandle handle, std::string_view body) {
  if (!active || body.empty()) return;
  EngineGuard lock(engineLock);
  // Its handle is closed: the request is found among the page's records, if the page
  // that made it is still being measured. After redirects the newest hop has the body.
  for (auto event = events.rbegin(); event != events.rend(); ++event) {
    if ((*event)->type != kWinInetRequestType) continue;
    auto& request = static_cast<CWinInetRequest&>(**event);
    if (request.handle != handle) continue;
    request.body.assign(body);
    // The length is clamped to the largest 32-bit value.
    request.bodyLength = static_cast<uint32_t>(std::min<size_t>(body.size(), UINT32_MAX));
    return;
  }
}

bool CWinInetEvents::ResponseBodiesOwed() {
  // The pointer is read once, so the test and the call use the same object.
  net::IRequestServices* services = requestServices;
  return services != nullptr && services->DeliverHeldBodies();
}

void CWinInetEvents::OnInternetCloseHandle(RequestHandle handle) {
  if (active) {
    PingThreadWindows();
    EngineGuard lock(engineLock);
    const auto found = requestsByHandle.find(handle);
    if (found != requestsByHandle.end()) {
      CWinInetRequest& r = *found->second;
      r.closeTime = platform::NowTicks();
      // A request closed before it ended is finished here, with an unset status of -1 becoming 0.
      if (r.end == 0) {
        if (r.status == -1) r.status = 0;
        FinishStatus(r);
      }
      // The matches below test substrings of host plus object, with no scheme.
      const std::string requestUrl = r.host + r.object;
      // The DOM element time is set once, by the first closed request that matches, and it moves
      // the activity times with it.
      if (domElementTime == 0 && !domRequest.empty() && requestUrl.find(domRequest) != std::string::npos) {
        domElementTime = lastActivityTime = lastRequestTime = MomentOf(r, domRequestMode);
      }
      // The end time is set again each time a request matching the end request closes.
      if (!endRequest.empty() && requestUrl.find(endRequest) != std::string::npos) {
        endTime = r.end;
        endRequestSeen = true;
      }
      // Each close removes at most one matching required entry.
      const auto required =
          std::find_if(requiredRequests.begin(), requiredRequests.end(),
                       [&](const std::string& entry) { return requestUrl.find(entry) != std::string::npos; });
      if (required != requiredRequests.end()) requiredRequests.erase(required);
      socketJoin.RequestDoneConnecting(&r);
      // A main document that ends without reaching the network (from the cache) leaves
      // the base page to the next request that does.
      if (mainDocumentRequest == &r) mainDocumentRequest = nullptr;
      requestsByHandle.erase(found);
    }
  }
  // The handle's maps are cleared even while inactive, so a reused handle number starts clean.
  EngineGuard lock(engineLock);
  hostByConnectHandle.erase(handle);
  asyncByHandle.erase(handle);
  responsesByHandle.erase(handle);
}

void CWinInetEvents::DiscardLastRequest() {
  EngineGuard lock(engineLock);
  // Only a request that saw both activity and a network status counts.
  const auto seen = [](const std::unique_ptr<CTrackedEvent>& event) {
    if (event->type != kWinInetRequestType) return false;
    const auto& request = static_cast<const CWinInetRequest&>(*event);
    return request.activitySeen && request.statusSeen;
  };
  auto newest = std::find_if(events.rbegin(), events.rend(), seen);
  bool olderSeen = false;
  if (newest != events.rend()) {
    // std::next(newest).base() is the forward iterator to that same record.
    auto position = std::next(newest).base();
    // Its lookup time is carried over to the next request that connects.
    carriedDnsMs = static_cast<CWinInetRequest&>(**position).dnsMs;
    // The record is moved to the discarded list rather than erased outright.
    discardedRequests.push_back(std::move(*position));
    const auto older = events.erase(position);
    // erase returns the record after the removed one, so this range covers every older record.
    olderSeen = std::any_of(events.begin(), older, seen);
  }
  // When no older request with activity and status is left, the next request can become the base
  // page again.
  if (!olderSeen) firstRequestSeen = false;
}
