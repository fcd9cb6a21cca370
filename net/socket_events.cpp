/*
 * Records the browser's raw socket traffic as timeline events, and rewrites the Host header of
 * outgoing HTTP heads in place. Socket reports arriving while tracking is inactive are held in a
 * bounded queue, and TakeHeldSocketEvents replays them with each event's recorded time. A connect
 * is matched to the name lookup or known host for its address, then completed by OnConnected or by
 * the first send; its duration feeds the fastest-connect table behind GetServerRtt. Sends open a
 * socket request that later sends extend until data comes back. Receives, and closing the socket,
 * complete the browser request linked to it.
 */
#include "net/socket_events.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/header_text.h"
#include "base/ticks.h"
#include "platform/clock.h"

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// Lines of a head: pieces between CR and LF characters, empty ones dropped.
std::vector<std::string_view> HeadLines(std::string_view head) {
  std::vector<std::string_view> lines;
  ForEachLine(head, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

// The head rebuilt with the shortening changes.
std::string ShortenedHead(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  for (std::string_view line : HeadLines(head)) {
    std::string_view name;
    std::string_view value;
    std::string rebuilt(line);
    if (SplitHeaderLine(line, name, value)) {
      if (EqualsIgnoringCase(name, "Accept-Language") || EqualsIgnoringCase(name, "Referer")) {
        continue;
      }
      if (EqualsIgnoringCase(name, "Accept")) {
        rebuilt = "Accept: */*";
      } else if (EqualsIgnoringCase(name, "Accept-Encoding")) {
        // Nine is the length of ", deflate".
        const size_t at = rebuilt.find(", deflate");
        if (at != std::string::npos) rebuilt.erase(at, 9);
      } else if (EqualsIgnoringCase(name, "User-Agent")) {
        const size_t msie = rebuilt.find("MSIE", 1);
        const size_t semicolon = msie == std::string::npos ? msie : rebuilt.find(';', msie);
        if (semicolon != std::string::npos) rebuilt = rebuilt.substr(0, semicolon) + ";)";
      }
    }
    out += rebuilt;
    out += kLineEnd;
  }
  out += kLineEnd;
  return out;
}

}  // namespace

// Returns true only when `buffer` now holds a head of exactly its old length with the Host
// replaced; the send's length never changes, so any result that cannot be made that length leaves
// the buffer untouched.
bool RewriteRequestHost(const std::vector<std::pair<std::string, std::string>>& overrides, uint8_t* buffer,
                        size_t length) {
  if (overrides.empty() || buffer == nullptr || length < 5) return false;
  const std::string_view data(reinterpret_cast<const char*>(buffer), length);
  if (!data.starts_with("GET ") && !data.starts_with("PUT ") && !data.starts_with("POST ") &&
      !data.starts_with("HEAD ")) {
    return false;
  }
  // Only a complete head is rewritten, and only the head: a head split over two sends
  // would get a blank line in its middle, and body bytes are not text lines.
  const size_t blank = data.find("\r\n\r\n");
  if (blank == std::string_view::npos) return false;
  const std::string_view head = data.substr(0, blank + 4);
  const size_t oldLength = head.size();

  std::string out;
  out.reserve(oldLength + 64);
  bool changed = false;
  bool xHostSeen = false;
  for (std::string_view line : HeadLines(head)) {
    std::string_view name;
    std::string_view value;
    if (SplitHeaderLine(line, name, value)) {
      if (EqualsIgnoringCase(name, "Host")) {
        const std::pair<std::string, std::string>* applying = nullptr;
        for (const auto& pair : overrides) {
          // The first override whose pattern equals the Host value, or is "*", applies, unless the
          // value is already that override's target, which stops a host from being rewritten
          // twice.
          if (!EqualsIgnoringCase(value, pair.second) && (EqualsIgnoringCase(value, pair.first) || pair.first == "*")) {
            applying = &pair;
            break;
          }
        }
        if (applying != nullptr) {
          out += "Host: ";
          out += applying->second;
          // The original name is kept once as x-Host; later x-Host lines are dropped, and an
          // x-Host before the Host line means none is added.
          if (!xHostSeen) {
            out += "\r\nx-Host: ";
            out += value;
            xHostSeen = true;
          }
          out += kLineEnd;
          changed = true;
          continue;
        }
      } else if (EqualsIgnoringCase(name, "x-Host")) {
        if (xHostSeen) continue;
        xHostSeen = true;
      }
    }
    out += line;
    out += kLineEnd;
  }
  out += kLineEnd;
  if (!changed) return false;

  // The result is padded to size below. For example, a 200-byte head that shortens to 180 is
  // trimmed to 176, and "\r\nx: " makes it 181. That leaves 19 missing bytes, filled with 15 'x'
  // and the closing CR LF CR LF.
  if (out.size() != oldLength) out = ShortenedHead(out);
  if (out.size() < oldLength) {
    out.erase(out.find_last_not_of(" \t\r\n\v\f") + 1);
    out += "\r\nx: ";
    if (out.size() > oldLength) return false;
    const size_t missing = oldLength - out.size();
    // At least one padding character is needed, so the filler header has a value.
    if (missing < 5) return false;
    out.append(missing - 4, 'x');
    out += "\r\n\r\n";
  }
  if (out.size() != oldLength) return false;
  std::memcpy(buffer, out.data(), oldLength);
  return true;
}

void CSocketEvents::Reset() {
  CDNSEvents::Reset();
  EngineGuard lock(engineLock);
  bytesInTotal = 0;
  // Ids start at 1; id 0 is left for sockets whose creation was never seen.
  nextSocketId = 1;
}

// The fastest connect recorded for the address, as decimal milliseconds; empty for address 0 or an
// address with none.
std::string CSocketEvents::GetServerRtt(uint32_t address) {
  if (address == 0) return {};
  EngineGuard lock(engineLock);
  const auto found = fastestConnectByAddress.find(address);
  if (found == fastestConnectByAddress.end()) return {};
  char text[16];
  std::snprintf(text, sizeof(text), "%d", found->second);
  return text;
}

void CSocketEvents::SetServerRtt(uint32_t address, int32_t ms) {
  if (address == 0) return;
  EngineGuard lock(engineLock);
  auto [entry, added] = fastestConnectByAddress.emplace(address, ms);
  // Keeps the minimum: reports of 45 then 30 then 50 leave 30.
  if (!added && entry->second > ms) entry->second = ms;
}

void CSocketEvents::RecordClientPort(int64_t socket, int32_t socketId) {
  uint16_t port = 0;
  // The local port is looked up before the lock is taken, and nothing is stored when no lookup is
  // set or it fails.
  if (!localPortOf || !localPortOf(socket, port)) return;
  EngineGuard lock(engineLock);
  clientPortBySocketId[socketId] = port;
}

void CSocketEvents::OnSocketCreate(int64_t socket) {
  PingThreadWindows();
  EngineGuard lock(engineLock);
  auto info = std::make_unique<CSocketInfo>();
  info->socket = socket;
  info->id = nextSocketId++;
  socketInfoBySocket[socket] = std::move(info);
}

// Removes the newest still-unfinished connect of the socket from the open list and hands it back,
// or null when there is none.
CSocketConnect* CSocketEvents::TakeOpenConnect(int64_t socket) {
  EngineGuard lock(engineLock);
  const auto found = std::find_if(openConnects.begin(), openConnects.end(),
                                  [&](CSocketConnect* c) { return c->socket == socket && c->end == 0; });
  if (found == openConnects.end()) return nullptr;
  CSocketConnect* connect = *found;
  openConnects.erase(found);
  return connect;
}

void CSocketEvents::Hold(HeldSocketEvent::Kind kind, int64_t socket, uint32_t address, uint16_t port,
                         const uint8_t* data, size_t length) {
  constexpr size_t kMaxHeld = 256;
  EngineGuard lock(engineLock);
  HeldSocketEvent held{kind, platform::NowTicks(), socket, address, port, {}};
  if (data != nullptr) held.data.assign(reinterpret_cast<const char*>(data), length);
  heldSocketEvents.push_back(std::move(held));
  // Beyond 256 held events the oldest is dropped, so a long inactive period keeps only the latest
  // traffic.
  if (heldSocketEvents.size() > kMaxHeld) heldSocketEvents.pop_front();
}

void CSocketEvents::TakeHeldSocketEvents(int64_t measurementStart) {
  // Under the lock throughout: a report coming in meanwhile waits, and so keeps its order.
  EngineGuard lock(engineLock);
  std::deque<HeldSocketEvent> held;
  held.swap(heldSocketEvents);
  for (HeldSocketEvent& event : held) {
    // Events held before the measurement began are discarded.
    if (event.ticks < measurementStart) continue;
    // The replayed handler runs under the instant the event was held, not the replay time.
    platform::ScopedEventTime pin(event.ticks);
    auto* bytes = reinterpret_cast<uint8_t*>(event.data.data());
    switch (event.kind) {
      case HeldSocketEvent::Kind::kConnect: OnConnect(event.socket, event.address, event.port); break;
      case HeldSocketEvent::Kind::kConnected: OnConnected(event.socket); break;
      case HeldSocketEvent::Kind::kSend: OnSend(event.socket, event.data.size(), bytes); break;
      case HeldSocketEvent::Kind::kRecv: OnRecv(event.socket, event.data.size(), bytes); break;
    }
  }
}

void CSocketEvents::OnCloseSocket(int64_t socket) {
  EngineGuard lock(engineLock);
  const auto found = std::find_if(openSocketRequests.begin(), openSocketRequests.end(),
                                  [&](CSocketRequest* r) { return r->socket == socket; });
  if (found == openSocketRequests.end()) return;
  CSocketRequest* request = *found;
  openSocketRequests.erase(found);
  // A browser request still open when its socket closes is completed here.
  if (request->winInetRequest != nullptr && request->winInetRequest->end == 0) {
    request->winInetRequest->Complete(false);
  }
}

void CSocketEvents::OnSend(int64_t socket, size_t length, uint8_t* buffer) {
  if (!active) {
    Hold(HeldSocketEvent::Kind::kSend, socket, 0, 0, buffer, length);
    return;
  }
  PingThreadWindows();
  // An ignored socket's pending connect is taken off the open list, so it is never completed or
  // timed.
  if (IsIgnoredSocket(socket, length, buffer)) {
    TakeOpenConnect(socket);
    return;
  }
  // The host rewrite happens before the data is recorded, so the recorded bytes are those actually
  // sent.
  ModifyDataOut(buffer, length);

  EngineGuard lock(engineLock);
  // The first data sent completes a non-blocking connect that never reported.
  if (CSocketConnect* connect = TakeOpenConnect(socket)) {
    connect->Done();
    RecordConnectTime(connect);
  }
  CSocketRequest* request = nullptr;
  const auto open = std::find_if(openSocketRequests.begin(), openSocketRequests.end(),
                                 [&](CSocketRequest* r) { return r->socket == socket; });
  if (open != openSocketRequests.end()) {
    // Sends before any reply continue one request; a send after a reply ends the old request's
    // open state and starts a new one.
    if ((*open)->bytesIn == 0) {
      request = *open;
      request->bytesOut += static_cast<uint32_t>(length);
      request->outData.Append(length, buffer);
      request->firstByte = 0;
      if (request->sendTimes.size() < CSocketRequest::kMaxSendTimes) request->sendTimes.push_back(platform::NowTicks());
    } else {
      openSocketRequests.erase(open);
    }
  }
  if (request == nullptr) {
    auto created = std::make_unique<CSocketRequest>(socket, currentDocument);
    request = created.get();
    request->bytesOut = static_cast<uint32_t>(length);
    request->outData.Append(length, buffer);
    const auto info = socketInfoBySocket.find(socket);
    if (info != socketInfoBySocket.end()) {
      request->address = info->second->address;
      request->port = info->second->port;
      request->socketId = info->second->id;
      RecordClientPort(socket, request->socketId);
    }
    // Sockets never seen being created share id 0: they name no connect.
    if (request->socketId != 0) {
      // The first connect event with the same socket id gives the host name, but a connect already
      // linked to another request keeps that link.
      for (const auto& event : events) {
        if (event->type != kSocketConnectType) continue;
        auto* connect = static_cast<CSocketConnect*>(event.get());
        if (connect->socketId != request->socketId) continue;
        request->hostName = connect->hostName;
        if (connect->socketRequest == nullptr) {
          connect->socketRequest = request;
          request->connect = connect;
        }
        break;
      }
    }
    // Newly made requests go to the front of the open list.
    openSocketRequests.push_front(request);
    AddEvent(std::move(created));
  }
  request->outData.Parse();
  if (request->winInetRequest == nullptr) LinkSocketRequest(request);
}

void CSocketEvents::OnRecv(int64_t socket, size_t length, const uint8_t* buffer) {
  if (!active) {
    Hold(HeldSocketEvent::Kind::kRecv, socket, 0, 0, buffer, length);
    return;
  }
  PingThreadWindows();
  if (IsIgnoredSocket(socket, 0, nullptr)) return;
  int64_t now = platform::NowTicks();
  EngineGuard lock(engineLock);
  bytesInTotal += static_cast<int64_t>(length);
  // Every receive completes a linked browser request again and copies its byte count, so the
  // browser side reflects the latest data.
  for (CSocketRequest* request : openSocketRequests) {
    if (request->socket != socket) continue;
    // Only the first receive after a send sets the first-byte time, since each send clears it.
    if (request->firstByte == 0) request->firstByte = now;
    request->bytesIn += static_cast<uint32_t>(length);
    request->inData.Append(length, buffer);
    if (CWinInetRequest* browserRequest = request->winInetRequest) {
      browserRequest->Complete(false);
      browserRequest->bytesIn = request->bytesIn;
      lastActivityTime = now;
    }
    request->Done();
    now = request->end;
  }
}

void CSocketEvents::ModifyDataOut(uint8_t* buffer, size_t length) {
  EngineGuard lock(engineLock);
  RewriteRequestHost(networkSettings.hostOverrides, buffer, length);
}

void CSocketEvents::OnConnect(int64_t socket, uint32_t address, uint16_t port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = address;
  std::unique_ptr<CSocketConnect> connect;
  {
    EngineGuard lock(engineLock);
    // The record and the socket's address and port are filled even while inactive. A later send
    // can then name its server, though the record itself is then discarded and rebuilt on replay.
    connect = std::make_unique<CSocketConnect>(socket, peer, currentDocument);
    const auto info = socketInfoBySocket.find(socket);
    if (info != socketInfoBySocket.end()) {
      info->second->address = connect->address;
      info->second->port = connect->port;
      info->second->peer = connect->peer;
      connect->socketId = info->second->id;
    }
  }
  if (!active) {
    Hold(HeldSocketEvent::Kind::kConnect, socket, address, port);
    return;
  }
  PingThreadWindows();
  EngineGuard lock(engineLock);
  // Only the first addressCount entries of each lookup count; the first lookup containing the
  // address names the host and, if not yet linked, is tied to this connect.
  for (CDnsLookup* lookup : dnsLookups) {
    const auto first = lookup->addresses.begin();
    const auto last = first + lookup->addressCount;
    if (std::find(first, last, address) == last) continue;
    connect->hostName = lookup->name;
    if (lookup->connect == nullptr) {
      lookup->connect = connect.get();
      connect->dnsLookup = lookup;
    }
    break;
  }
  // Without a matching lookup, the name last seen for that address is used.
  if (connect->hostName.empty()) {
    const auto known = hostByAddress.find(address);
    if (known != hostByAddress.end()) connect->hostName = known->second;
  }
  CSocketConnect* record = Track(std::move(connect));
  openConnects.push_front(record);
  LinkSocketConnect(record);
}

void CSocketEvents::OnConnected(int64_t socket) {
  if (!active) {
    Hold(HeldSocketEvent::Kind::kConnected, socket);
    return;
  }
  int32_t socketId = 0;
  {
    EngineGuard lock(engineLock);
    CSocketConnect* connect = TakeOpenConnect(socket);
    if (connect == nullptr) return;
    connect->Done();
    RecordConnectTime(connect);
    socketId = connect->socketId;
  }
  // The client port is read after the lock is released.
  if (socketId != 0) RecordClientPort(socket, socketId);
}

void CSocketEvents::OnBind(int64_t, uint32_t, uint16_t) {}

// The decision is made on the first nonempty send only: a single byte 0x21 marks the socket
// ignored for good. Receives pass length 0, so they only read an earlier decision.
bool CSocketEvents::IsIgnoredSocket(int64_t socket, size_t length, const uint8_t* buffer) {
  EngineGuard lock(engineLock);
  const auto found = socketInfoBySocket.find(socket);
  if (found == socketInfoBySocket.end()) return false;
  CSocketInfo& info = *found->second;
  if (info.ignored) return true;
  if (info.dataSeen || length == 0) return false;
  info.dataSeen = true;
  if (length == 1 && buffer != nullptr && buffer[0] == 0x21) {
    info.ignored = true;
    return true;
  }
  return false;
}

void CSocketEvents::RecordConnectTime(CSocketConnect* connect) {
  // Connects with a missing or reversed start or end time are not timed.
  if (connect == nullptr || connect->start == 0 || connect->end == 0 || connect->end < connect->start) {
    return;
  }
  uint32_t address = 0;
  // The server address is the first four bytes of the connect's stored address.
  std::memcpy(&address, connect->address.data(), sizeof(address));
  if (address == 0) return;
  SetServerRtt(address, base::ClampedMs(connect->start, connect->end, ticksPerMs));
}
