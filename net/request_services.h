#pragma once
// What the request tracker tells the platform to do with one browser request: option
// reads and writes, header additions and closing; and the values both sides name a
// request's connection and URL with. The network adapter implements it; tests fake it.
#include <cstdint>
#include <cstring>
#include <string>

#include "net/tracked_events.h"

namespace net {

// The connection a request or a socket exchange travelled on: the server's IPv4 address
// (network byte order) and port (host byte order), and the socket when the side that
// reports it knows it (0 when not). Browser and socket views meet on this key.
struct ConnectionKey {
  uint32_t address = 0;
  uint16_t port = 0;
  SocketHandle socket = 0;

  bool Known() const { return address != 0 || port != 0 || socket != 0; }
  // Address and port agree; sockets too when both sides name one.
  bool Matches(const ConnectionKey& other) const {
    if (!Known() || !other.Known()) return false;
    if (address != other.address || port != other.port) return false;
    return socket == 0 || other.socket == 0 || socket == other.socket;
  }
};

inline ConnectionKey KeyOf(const CSocketConnect& connect) {
  ConnectionKey key;
  std::memcpy(&key.address, connect.address.data(), sizeof(key.address));
  key.port = connect.port;
  key.socket = connect.socket;
  return key;
}

inline ConnectionKey KeyOf(const CSocketRequest& request) {
  ConnectionKey key;
  std::memcpy(&key.address, request.address.data(), sizeof(key.address));
  key.port = request.port;
  key.socket = request.socket;
  return key;
}

// How an added header line meets a header of the same name already on the request.
enum class HeaderMode {
  kAdd,           // appended beside it
  kReplaceOrAdd,  // replaces it, or is appended when there is none
};

// Request option bits the tracker reads and writes.
inline constexpr uint32_t kSecurityFlagSecure = 0x1;
inline constexpr uint32_t kSecurityIgnoreFlags = 0xF380;

class IRequestServices {
 public:
  virtual ~IRequestServices() = default;

  // The request's option bits (kSecurityFlagSecure, kSecurityIgnoreFlags).
  virtual bool SecurityFlags(RequestHandle handle, uint32_t& flags) = 0;
  virtual bool SetSecurityFlags(RequestHandle handle, uint32_t flags) = 0;
  // `lines`: one or more header lines, each ended by CR LF.
  virtual bool AddHeaders(RequestHandle handle, const std::string& lines, HeaderMode mode) = 0;
  // The request is not to be followed further (a redirect that is blocked).
  virtual void CloseHandle(RequestHandle handle) = 0;
  // Bodies of ended requests reach the tracker after their close: starts reading those
  // held back for later, and tells whether any is still to come.
  virtual bool DeliverHeldBodies() = 0;
};

}  // namespace net
