#pragma once
// The request tracker as the network adapter sees it: the step's network settings, the
// WinInet-shaped calls of a request's life, and typed news of each exchange. The engine's
// request tracker (CWinInetEvents) implements it; the adapter needs nothing else of the
// engine. A leaf: nothing of the engine.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/network_settings.h"
#include "net/request_services.h"
#include "net/tracked_events.h"
#include "net/url.h"

namespace wininet {
// Flags of opening.
inline constexpr uint32_t kFlagAsync = 0x10000000;
inline constexpr uint32_t kFlagSecure = 0x00800000;
}  // namespace wininet

// Bodies the tracker keeps for the checks: text, script, JSON and images.
bool KeepsBody(std::string_view contentType);

namespace net {

// The steps of a request the tracker is told of, by their WinInet status values.
enum class RequestStep : uint32_t {
  kResolvingName = 10,
  kNameResolved = 11,
  kConnectingToServer = 20,
  kConnectedToServer = 21,
  kSendingRequest = 30,
  kRequestSent = 31,
  kResponseReceived = 41,
  kRequestComplete = 100,
  kRedirect = 110,
};

// One step, with what belongs to it.
struct RequestStatus {
  RequestStep step = RequestStep::kSendingRequest;
  // kResolvingName: the name looked up; kRedirect: the URL redirected to.
  std::string text{};
  // kRedirect: that URL in parts; none when it could not be split.
  std::optional<UrlParts> target{};
  // kRequestSent, kResponseReceived: the bytes sent or received.
  uint32_t bytes = 0;
  // kRequestComplete: whether it failed, and the platform's error code when it did.
  bool failed = false;
  uint32_t error = 0;
};

// The instants (ticks) of a response's network phases, 0 for a phase that did not happen,
// and the bytes each way the browser reported with them.
struct NetworkPhases {
  int64_t resolving = 0;
  int64_t resolved = 0;
  int64_t connecting = 0;
  int64_t connected = 0;
  int64_t sending = 0;
  int64_t sent = 0;
  int64_t headersReceived = 0;
  uint32_t bytesSent = 0;
  uint32_t bytesReceived = 0;
  // The browser moved the connect up to the request's start: it was made before, by a
  // pre-connect, and its times are not the connect's own.
  bool connectBeforeRequest = false;
};

// What the browser knows of one request's exchange when it tells the tracker: the request
// as it went out and, once it came, the response.
struct HttpResponse {
  std::string host{};             // of the request's URL
  std::string requestHeaders{};   // the request as sent, CR LF lines; empty: not known
  int32_t status = 0;             // 0: no response (yet)
  std::string responseHeaders{};  // status line and headers, CR LF lines; empty: no response
  std::string contentType{};      // the whole Content-Type value; empty: not known
  ConnectionKey connection{};     // unknown until the response names it
  uint64_t connectionId = 0;      // the browser's name of the connection; 0: none (cache, data:)
  bool fromCache = false;         // answered from the browser's cache
  // The network's phases, when the response went over the network and the browser timed
  // them; the tracker takes each at its own instant.
  std::optional<NetworkPhases> phases{};
};

class IRequestTracker {
 public:
  virtual ~IRequestTracker() = default;

  // A copy of the step's network settings, taken under the engine lock.
  virtual NetworkSettings NetworkSettingsSnapshot() const = 0;
  // The commands the tracker gives a request go to `services`; withdrawing them takes
  // effect only when they are still the ones set.
  virtual void SetRequestServices(IRequestServices* services) = 0;
  virtual void WithdrawRequestServices(IRequestServices* services) = 0;

  // The calls of a request's life, in the order the platform makes them.
  virtual void BeforeInternetOpen(std::string& agent) = 0;
  virtual void AfterInternetOpen(RequestHandle internet, const std::string& agent, uint32_t accessType,
                                 const std::string& proxy, const std::string& proxyBypass, uint32_t flags) = 0;
  virtual void BeforeInternetConnect(RequestHandle internet, std::string& serverName) = 0;
  virtual void AfterInternetConnect(RequestHandle connect, const std::string& serverName, RequestHandle internet) = 0;
  // Null when the request is not tracked or is blocked (then `blocked` is set).
  virtual std::unique_ptr<CWinInetRequest> BeforeHttpOpenRequest(RequestHandle connect, const std::string& verb,
                                                                 std::string& object, const std::string& version,
                                                                 const std::string& referrer,
                                                                 const std::string& acceptType, uint32_t& flags,
                                                                 uint64_t context, bool& blocked) = 0;
  // Takes the record made by BeforeHttpOpenRequest into the engine's events.
  virtual void AfterHttpOpenRequest(RequestHandle handle, std::unique_ptr<CWinInetRequest> request,
                                    uint32_t openError) = 0;
  virtual void BeforeHttpSendRequest(RequestHandle handle, std::string& headers, const void* optional,
                                     uint32_t optionalLength) = 0;
  virtual void OnInternetReadFile(RequestHandle handle, const void* buffer, uint32_t bytesRead) = 0;
  virtual void OnInternetCloseHandle(RequestHandle handle) = 0;
  // The body of a request that has ended, read from the browser after its close. Only
  // bodies of the kinds the tracker keeps (KeepsBody) are to be read.
  virtual void OnResponseBody(RequestHandle handle, std::string_view body) = 0;

  // The request is the page's main document (a navigation's document request).
  virtual void OnMainDocument(RequestHandle handle) = 0;
  // The request went out and waits for a response whose steps come only with it: it
  // counts as outstanding from now.
  virtual void AwaitingResponse(RequestHandle handle) = 0;
  // What the browser knows of the exchange now; later steps, reads and the completion
  // take their headers, status, content type, connection and cache flag from it.
  virtual void OnResponse(RequestHandle handle, const HttpResponse& response) = 0;
  virtual void OnStatusCallback(RequestHandle handle, const RequestStatus& status) = 0;
};

}  // namespace net
