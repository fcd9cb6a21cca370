#pragma once
// Socket tracking: connections, bytes and raw HTTP requests on the browser's sockets.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/dns_events.h"

// Rewrites the Host line of a plain-HTTP request head in `buffer` for the first
// applying (host pattern, replacement) pair, keeping the buffer's exact length; the
// buffer is left alone when that cannot be done. True when the buffer was changed.
bool RewriteRequestHost(const std::vector<std::pair<std::string, std::string>>& overrides, uint8_t* buffer,
                        size_t length);

class CSocketEvents : public CDNSEvents {
 public:
  using CDNSEvents::CDNSEvents;

  void Reset() override;
  std::string GetServerRtt(uint32_t address) override;
  void SetServerRtt(uint32_t address, int32_t ms) override;
  void RecordClientPort(int64_t socket, int32_t socketId) override;
  virtual void OnSocketCreate(int64_t socket);
  virtual void OnCloseSocket(int64_t socket);
  virtual void OnSend(int64_t socket, size_t length, uint8_t* buffer);
  virtual void OnRecv(int64_t socket, size_t length, const uint8_t* buffer);
  virtual void ModifyDataOut(uint8_t* buffer, size_t length);
  // Address in network byte order, port in host byte order.
  virtual void OnConnect(int64_t socket, uint32_t address, uint16_t port);
  virtual void OnConnected(int64_t socket);
  virtual void OnBind(int64_t socket, uint32_t address, uint16_t port);
  virtual bool IsIgnoredSocket(int64_t socket, size_t length, const uint8_t* buffer);
  virtual void LinkSocketConnect(CSocketConnect* connect) = 0;
  virtual void LinkSocketRequest(CSocketRequest* request) = 0;
  virtual void RecordConnectTime(CSocketConnect* connect);
  // Socket reports that came while no measurement was active may belong to one that
  // starts later on the clock, its own report still on the way: they are held, and those
  // from `measurementStart` on are taken in when it starts.
  void TakeHeldSocketEvents(int64_t measurementStart);

  // Inbound bytes of every socket of this measurement, read by the progress sampler.
  int64_t bytesInTotal GUARDED_BY(engineLock) = 0;
  int32_t nextSocketId GUARDED_BY(engineLock) = 1;
  // Shortest connect time (ms) seen per server address (network byte order) in this run.
  std::unordered_map<uint32_t, int32_t> fastestConnectByAddress GUARDED_BY(engineLock);
  // The local port of a socket; the sockets live in the browser's processes, so the
  // side that reports them answers. Unset: ports stay unrecorded.
  std::function<bool(int64_t socket, uint16_t& localPort)> localPortOf;

 private:
  // First record of the socket in `openConnects` that is still open; removed from the
  // list and returned (null when none).
  CSocketConnect* TakeOpenConnect(int64_t socket);

  struct HeldSocketEvent {
    enum class Kind { kConnect, kConnected, kSend, kRecv };
    Kind kind = Kind::kConnect;
    int64_t ticks = 0;
    int64_t socket = 0;
    uint32_t address = 0;  // network byte order
    uint16_t port = 0;
    std::string data;
  };
  void Hold(HeldSocketEvent::Kind kind, int64_t socket, uint32_t address = 0, uint16_t port = 0,
            const uint8_t* data = nullptr, size_t length = 0);
  std::deque<HeldSocketEvent> heldSocketEvents GUARDED_BY(engineLock);
};
