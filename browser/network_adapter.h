#pragma once
// Turns the browser's Network.* and Fetch.* events into the request tracker's calls, in
// the order and at the instants the browser stamped them, each with what the events told
// of the request, and carries out the tracker's commands to a request.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "browser/devtools_session.h"
#include "browser/header_fields.h"
#include "browser/http_cache_observer.h"
#include "browser/main_document.h"
#include "net/request_services.h"
#include "net/request_tracker.h"

namespace browser {

// Network.enable buffers: bodies must still be there when asked for after the load.
inline constexpr int64_t kNetworkTotalBufferBytes = 256LL * 1024 * 1024;
inline constexpr int64_t kNetworkResourceBufferBytes = 64LL * 1024 * 1024;

// What the adapter asks of the browser besides its events; a benchmark turns each off to
// weigh what it costs.
struct NetworkAdapterParts {
  bool responseBodies = true;  // the bodies the tracker keeps are fetched
  bool bodyBuffers = true;     // the browser keeps bodies for that (the buffers above)
};

class NetworkAdapter final : public net::IRequestServices {
 public:
  // Registers itself as the tracker's request services; both must outlive the session's
  // event delivery.
  explicit NetworkAdapter(net::IRequestTracker& tracker, NetworkAdapterParts parts = {});
  ~NetworkAdapter() override;
  NetworkAdapter(const NetworkAdapter&) = delete;
  NetworkAdapter& operator=(const NetworkAdapter&) = delete;

  // Listens to the page's network events and enables the Network domain on the page.
  void Attach(IDevToolsSession& session, const std::string& pageSessionId);
  // The browser's own request-level emulation of a link (kbit/s each way, 0 for not
  // limited; round trip in ms; loss in percent), for the page's whole session.
  void EmulateLink(uint32_t downKbps, uint32_t upKbps, uint32_t rttMs, double lossPercent);
  // At each measurement start, once the engine measures: the user agent, certificate
  // errors, and request interception only while a setting needs a per-request decision.
  void ApplySettingsForMeasurement();
  // Whether every body the tracker keeps is fetched, because something of the test reads
  // them (the optimisation checks, the bodies archive, the HTTP archive), or only the main
  // document's, which the page's own figures always need. Until told: every one.
  void KeepAllBodies(bool all);
  // A measured page is loading: the bodies of requests that end before its load event are
  // read only after it, since reading them meanwhile competes with the page for the
  // browser. Each request itself ends when the browser says so.
  void HoldBodiesUntilLoaded();
  // The page's load event came, or its navigation failed: the held bodies are read now,
  // later ones as their requests end.
  void PageLoaded();
  // Whether a setting makes every request wait for a decision.
  bool InterceptionOn() const;
  // The tracker is told which request is the page's main document, as `mainDocument`
  // decides it for the browser host too.
  void FollowMainDocument(std::shared_ptr<MainDocument> mainDocument);
  // Tells the cache what the browser fetched and served from it, and intercepts exactly the
  // URLs whose requests the cache wants changed. The cache must outlive the adapter.
  void WatchCache(IHttpCacheObserver& cache);

  bool SecurityFlags(RequestHandle handle, uint32_t& flags) override;
  bool SetSecurityFlags(RequestHandle handle, uint32_t flags) override;
  bool AddHeaders(RequestHandle handle, const std::string& lines, net::HeaderMode mode) override;
  void CloseHandle(RequestHandle handle) override;
  bool DeliverHeldBodies() override;

 private:
  // What the paused request of the current hop is to be told.
  struct Decision {
    explicit Decision(std::string hopUrl) : url(std::move(hopUrl)) {}
    std::string url;  // the hop it belongs to
    bool blocked = false;
    std::string newUrl;  // empty: unchanged
    std::optional<HeaderFields> headers;
  };
  struct PausedRequest {
    std::string fetchId;
    std::string url;
  };
  struct Response {
    int32_t status = 0;
    std::string statusText;
    std::string protocol;
    HeaderFields headers;
    std::string headersText;
    std::string requestHeadersText;
    std::string mimeType;
    net::ConnectionKey connection;
    uint64_t connectionId = 0;
    bool fromCache = false;
  };
  // One request of the browser (one requestId), through its redirects.
  struct Exchange {
    RequestHandle handle = 0;  // 0: not tracked
    RequestHandle connect = 0;
    bool mainDocument = false;
    std::string url;
    std::string method;
    HeaderFields requestHeaders;  // as they go out, with the tracker's changes
    std::optional<HeaderFields> sentHeaders;
    uint32_t postDataLength = 0;
    int64_t openTicks = 0;
    std::optional<Response> response;
    std::optional<HeaderFields> receivedHeaders;
    std::string receivedHeadersText;
    bool servedFromCache = false;
    bool networkStatusSeen = false;
    bool hopClosed = false;  // the tracker closed the handle at a redirect
    uint32_t ignoreFlags = 0;
    int64_t bytesCounted = 0;
    std::vector<std::pair<std::string, net::HeaderMode>> addedLines;
    std::optional<Decision> decision;
    std::optional<PausedRequest> paused;
  };

  void OnRequestWillBeSent(const Json& params);
  void OnRequestWillBeSentExtraInfo(const Json& params);
  void OnResponseReceived(const Json& params);
  void OnResponseReceivedExtraInfo(const Json& params);
  void OnRequestServedFromCache(const Json& params);
  void OnDataReceived(const Json& params);
  void OnLoadingFinished(const Json& params);
  void OnLoadingFailed(const Json& params);
  void OnRequestPaused(const Json& params);

  // `mainDocument`: the request is the page's main document.
  void OpenRequest(const std::string& requestId, const Json& request, int64_t ticks, bool mainDocument);
  void Redirect(const std::string& requestId, const Json& request, const Json& redirectResponse, int64_t ticks,
                bool mainDocument);
  // Resolving .. response received from the response's timing; none without timing.
  static std::optional<net::NetworkPhases> PhasesOf(const Json& response, uint32_t sentBytes);
  // What the events told of the exchange so far (caller holds the lock).
  net::HttpResponse ResponseView(const Exchange& exchange) const;
  // Tells the tracker what is known of the request now, before a step that uses it.
  void ShareResponse(RequestHandle handle);
  // Asks the browser for the body of an ended request and hands it to the tracker.
  void FetchBody(const std::string& requestId, RequestHandle handle);
  // Request complete and close at the instant the load finished.
  void Finish(const std::string& requestId, int64_t ticks);
  // Drops the request; a paused twin still waiting is let go.
  void Forget(const std::string& requestId);
  void Close(RequestHandle handle, RequestHandle connect, int64_t ticks);
  void Status(RequestHandle handle, int64_t ticks, const net::RequestStatus& status);

  // Sends the decision when both halves of a hop are there (caller holds the lock).
  std::optional<std::pair<PausedRequest, Decision>> TakeMatchedDecision(Exchange& exchange);
  void Resolve(const PausedRequest& paused, const Decision& decision);
  void ContinueUnchanged(const std::string& fetchId);
  // Fetch interception for every request while a setting needs it, else for the URLs the
  // cache wants changed, else off.
  void UpdateInterception();
  // The cache's lines for a request of `url` (none without a watched cache).
  std::string CacheLinesFor(const std::string& url);
  void ApplyUserAgent();
  // A command to the page whose reply is of no interest.
  void Send(const std::string& method, Json params);
  Exchange* ExchangeOf(RequestHandle handle);
  std::string RequestHeaderBlock(const Exchange& exchange) const;
  // The request's header block and body: what the tracker counts as sent.
  uint32_t SentBytes(const Exchange& exchange) const;
  static bool ContentTypeOf(const Exchange& exchange, std::string& type);
  static Response ResponseOf(const Json& json);

  net::IRequestTracker& tracker_;
  const NetworkAdapterParts parts_;
  IDevToolsSession* session_ = nullptr;
  IHttpCacheObserver* cache_ = nullptr;
  std::shared_ptr<MainDocument> mainDocument_;  // guarded by lock_
  std::string pageSessionId_;
  RequestHandle internetHandle_ = 0;

  mutable std::mutex lock_;  // guards what follows; never held while calling the tracker
  RequestHandle nextHandle_ = 1;
  std::unordered_map<std::string, Exchange> exchanges_;
  std::unordered_map<RequestHandle, std::string> requestIdByHandle_;
  bool interceptionOn_ = false;
  Json fetchPatterns_ = Json::array();  // what Fetch is enabled with; empty: disabled
  std::string browserAgent_;
  bool agentWanted_ = false;
  bool allBodiesWanted_ = true;
  struct HeldBody {
    std::string requestId;
    RequestHandle handle = 0;
  };
  bool holdBodies_ = false;
  std::vector<HeldBody> heldBodies_;
  size_t bodiesInFlight_ = 0;
};

}  // namespace browser
