#pragma once
// Browser request tracking: every transaction the browser makes becomes a tracked
// request with its timings, headers and body.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/request_services.h"
#include "net/request_tracker.h"
#include "net/socket_events.h"
#include "net/socket_join.h"

// The user-agent tag for a build number: "; VLTR 2.<build>".
std::string UserAgentTag(int32_t buildNumber);
// An agent string with the tag before its last ')' (appended when it has none).
std::string TagAgent(const std::string& agent, const std::string& tag);
// Rewrites the User-Agent line of a header block: the whole value becomes `userAgent`
// when that is set, otherwise `tag` is added (when `tagWanted` and not yet present).
void RewriteUserAgentHeader(std::string& headers, const std::string& userAgent, bool tagWanted, const std::string& tag);
// Cuts every line holding `name` (case-sensitive, anywhere) out of a header block, from
// the name through the next LF.
void RemoveHeaderLines(std::string& headers, std::string_view name);

class CWinInetEvents : public CSocketEvents, public net::IRequestTracker {
 public:
  using CSocketEvents::CSocketEvents;
  ~CWinInetEvents() override;

  void Reset() override;
  // Takes each joined request's connect and name lookup from what its socket did, then
  // the page's figures.
  void ProcessResults() override;
  void LinkSocketConnect(CSocketConnect* connect) override;
  void LinkSocketRequest(CSocketRequest* request) override;
  void BeforeInternetOpen(std::string& agent) override;
  void AfterInternetOpen(RequestHandle internet, const std::string& agent, uint32_t accessType,
                         const std::string& proxy, const std::string& proxyBypass, uint32_t flags) override;
  void OnInternetCloseHandle(RequestHandle handle) override;
  void OnStatusCallback(RequestHandle handle, const net::RequestStatus& status) override;
  // Null when the request is not tracked or is blocked (then `blocked` is set).
  std::unique_ptr<CWinInetRequest> BeforeHttpOpenRequest(RequestHandle connect, const std::string& verb,
                                                         std::string& object, const std::string& version,
                                                         const std::string& referrer, const std::string& acceptType,
                                                         uint32_t& flags, uint64_t context, bool& blocked) override;
  // `openError` is 0 when the open succeeded, else the error it left.
  void AfterHttpOpenRequest(RequestHandle handle, std::unique_ptr<CWinInetRequest> request,
                            uint32_t openError) override;
  void BeforeHttpSendRequest(RequestHandle handle, std::string& headers, const void* optional,
                             uint32_t optionalLength) override;
  void BeforeInternetConnect(RequestHandle internet, std::string& serverName) override;
  void AfterInternetConnect(RequestHandle connect, const std::string& serverName, RequestHandle internet) override;
  // A null buffer is a read whose bytes the platform does not hand over: it counts as
  // activity, and nothing is kept; with no bytes it is the read that found the end.
  void OnInternetReadFile(RequestHandle handle, const void* buffer, uint32_t bytesRead) override;
  virtual void BeforeHttpAddRequestHeaders(RequestHandle handle, std::string& headers, uint32_t modifiers);

  net::NetworkSettings NetworkSettingsSnapshot() const override;
  void SetRequestServices(net::IRequestServices* services) override;
  void WithdrawRequestServices(net::IRequestServices* services) override;
  // Until the main document sends (or closes), no other request takes the base page.
  void OnMainDocument(RequestHandle handle) override;
  void AwaitingResponse(RequestHandle handle) override;
  // Kept by handle until the handle closes.
  void OnResponse(RequestHandle handle, const net::HttpResponse& response) override;
  void OnResponseBody(RequestHandle handle, std::string_view body) override;
  // Bodies of ended requests may still be on their way: asks for them, and tells whether
  // any is still to come.
  bool ResponseBodiesOwed();

  void ApplyHostOverride(CWinInetRequest* request);
  void AddBasicAuthHeader(RequestHandle handle);
  // Empty text never matches; an empty or "*" pattern or an equal text always does;
  // otherwise the pattern must match the whole text (case-insensitive). An invalid
  // pattern matches nothing.
  static bool MatchesFilter(std::string_view text, std::string_view pattern);
  // The block decision; `byAdList` tells which list decided.
  bool IsBlocked(const std::string& url, bool withAdList, bool& byAdList);
  // Takes the newest request that saw network status out of the reported events and
  // carries its DNS time over to the next request that connects.
  void DiscardLastRequest();

  // The platform's per-request services; without them option queries fail and header
  // additions go nowhere.
  net::IRequestServices* requestServices = nullptr;
  // What the browser last told of each request's exchange.
  std::unordered_map<RequestHandle, net::HttpResponse> responsesByHandle GUARDED_BY(engineLock);

  std::unordered_map<RequestHandle, std::string> hostByConnectHandle GUARDED_BY(engineLock);
  std::unordered_map<RequestHandle, bool> asyncByHandle GUARDED_BY(engineLock);
  // Which socket records belong to which browser requests, while either waits for the other.
  net::SocketJoin socketJoin GUARDED_BY(engineLock);
  // The server of each connection the browser named in this page.
  std::unordered_map<uint64_t, net::ConnectionKey> serverByConnectionId GUARDED_BY(engineLock);

  // The page's main document while the base page is not yet taken.
  CWinInetRequest* mainDocumentRequest GUARDED_BY(engineLock) = nullptr;
  // The end request of the test has completed.
  bool endRequestSeen GUARDED_BY(engineLock) = false;
  // Taken out of `events` but still referred to by the handle maps; freed by the reset.
  std::vector<std::unique_ptr<CTrackedEvent>> discardedRequests GUARDED_BY(engineLock);

  // Pending DNS time (ms) of a discarded request; above 0 when pending.
  static std::atomic<int32_t> carriedDnsMs;

 private:
  CWinInetRequest* RequestOf(RequestHandle handle) REQUIRES(engineLock);
  void AddHeaderLines(RequestHandle handle, const std::string& lines, net::HeaderMode mode);
  // What the browser told of the request's exchange; null when nothing (caller holds the
  // engine lock).
  const net::HttpResponse* KnownResponse(RequestHandle handle) const REQUIRES(engineLock);
  net::ConnectionKey ConnectionOf(RequestHandle handle) const REQUIRES(engineLock);
  void TakeSocketBytes(CWinInetRequest& request) REQUIRES(engineLock);
  void JoinSocketRequest(CWinInetRequest& request, CSocketRequest& raw) REQUIRES(engineLock);
  // Each connection made for the page goes to the first request it carried, with the name
  // lookup that led to it; a joined request has no other connect or lookup (caller holds
  // the engine lock).
  void TakeConnectsFromSockets() REQUIRES(engineLock);
  // Every request the browser says a connection carried gets that connection's socket, or
  // none when the socket cannot be told: the reasons are logged once per page (caller
  // holds the engine lock).
  void JoinConnections() REQUIRES(engineLock);
  void FinishStatus(CWinInetRequest& request) REQUIRES(engineLock);
  // The steps of the status call-back (caller holds the engine lock).
  void OnResolvingNameStatus(CWinInetRequest& request, const net::RequestStatus& status, int64_t now)
      REQUIRES(engineLock);
  void OnConnectingStatus(RequestHandle handle, CWinInetRequest& request, int64_t now) REQUIRES(engineLock);
  void OnConnectedStatus(CWinInetRequest& request, int64_t now) REQUIRES(engineLock);
  void OnSendingRequestStatus(RequestHandle handle, CWinInetRequest& request, int64_t now) REQUIRES(engineLock);
  void OnRequestSentStatus(RequestHandle handle, CWinInetRequest& request, const net::RequestStatus& status)
      REQUIRES(engineLock);
  // The request's start, when it has none yet, is `point` in the current document.
  void StartAt(CWinInetRequest& request, int64_t point) REQUIRES(engineLock);
  void TakeConnect(CWinInetRequest& request, const net::SocketConnectSeen& connect) REQUIRES(engineLock);
  void OnRequestComplete(RequestHandle handle, CWinInetRequest& request, const net::RequestStatus& status)
      REQUIRES(engineLock);
  void OnRedirect(RequestHandle handle, CWinInetRequest& request, const net::RequestStatus& status)
      REQUIRES(engineLock);
  // Makes the request the base page when it is the first to reach the network, unless the
  // main document is still to come (caller holds the engine lock).
  void TakeBasePage(CWinInetRequest& request) REQUIRES(engineLock);
  bool TagWanted() const REQUIRES(engineLock) { return networkSettings.modifyUserAgent && !networkSettings.keepua; }
};
