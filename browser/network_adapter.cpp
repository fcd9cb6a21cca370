/*
 * Turns the browser's Network and Fetch protocol events into the tracker's per-request call
 * sequence: connect, open, send, status steps, response, reads and close. Each protocol requestId
 * owns an Exchange holding its handles, headers and parsed response, and requestIdByHandle_ maps
 * tracker handles back to it. lock_ guards the maps and flags; tracker and cache calls run with
 * the lock released, after which the exchange is looked up again because it may have been
 * forgotten. Attach must precede events. The adapter also serves the tracker's queries on a handle
 * and builds the header and URL decision each request hop hands to TakeMatchedDecision.
 */
#include "browser/network_adapter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include "base/header_text.h"
#include "browser/credential_masking.h"
#include "browser/error_codes.h"
#include "browser/protocol_fields.h"
#include "browser/protocol_time.h"
#include "net/url.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace browser {
namespace {

// A count for the tracker's 32-bit fields; nonsense counts as nothing.
uint32_t CountOf(double value) {
  // Zero, negative and NaN values, and values at or above UINT32_MAX, all give 0; e.g. 1500.7
  // truncates to 1500.
  return value > 0 && value < static_cast<double>(UINT32_MAX) ? static_cast<uint32_t>(value) : 0;
}

// A URL the tracker can follow: one with a host.
std::optional<net::UrlParts> SplitWithHost(std::string_view url) {
  auto parts = net::SplitUrl(url);
  // An unsplittable URL or one with an empty host gives nullopt, which callers treat as a request
  // the tracker does not follow.
  if (!parts || parts->host.empty()) return std::nullopt;
  return parts;
}

bool IsHttp(const net::UrlParts& parts) {
  return EqualsIgnoringCase(parts.scheme, "http") || EqualsIgnoringCase(parts.scheme, "https");
}

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The time a response arrived, in milliseconds since 1970.
int64_t ResponseTimeMs(const Json& response) {
  const double stamp = NumberOf(response, "responseTime", 0);
  // A responseTime is used only when positive and below 1e15. A missing one reads as 0 and, like
  // any out-of-range stamp, falls back to the current wall clock.
  return stamp > 0 && stamp < 1e15 ? std::llround(stamp) : WallClockMs();
}

// What the browser's cache keeps for reuse: successful answers and revalidations.
bool StoredByTheCache(const std::string& method, int32_t status) {
  // E.g. a GET answered 304 counts, but a POST answered 200 or a GET answered 404 does not.
  return method == "GET" && ((status >= 200 && status < 300) || status == 304);
}

}  // namespace

NetworkAdapter::NetworkAdapter(net::IRequestTracker& tracker, NetworkAdapterParts parts)
    : tracker_(tracker), parts_(parts) {
  // The internet handle draws from the same counter as request and connect handles, so no request
  // handle can equal it.
  internetHandle_ = nextHandle_++;
  tracker_.SetRequestServices(this);
}

NetworkAdapter::~NetworkAdapter() {
  tracker_.WithdrawRequestServices(this);
  // Clearing the handler leaves the cache observer without a callback into this destroyed adapter.
  if (cache_ != nullptr) cache_->OnPendingRequestsChanged(nullptr);
}

void NetworkAdapter::Attach(IDevToolsSession& session, const std::string& pageSessionId) {
  session_ = &session;
  pageSessionId_ = pageSessionId;
  // The internet handle is opened before any listener exists, because OpenRequest connects every
  // tracked request under it.
  tracker_.AfterInternetOpen(internetHandle_, "", 0, "", "", wininet::kFlagAsync);

  // `method` is a string literal, so capturing the pointer in the listener stays valid for the
  // session's lifetime.
  const auto listen = [&](const char* method, void (NetworkAdapter::*handler)(const Json&)) {
    session.OnEvent(method, [this, handler, method](const Json& params, const std::string& sessionId) {
      // Events for other sessions on the same connection carry another sessionId and are ignored.
      if (sessionId != pageSessionId_) return;
      // A message the adapter cannot make sense of is dropped, never fatal.
      try {
        (this->*handler)(params);
      } catch (const std::exception& error) {
        platform::Log("[Veltrane] - %s dropped: %s\n", method, error.what());
      } catch (...) {
        platform::Log("[Veltrane] - %s dropped\n", method);
      }
    });
  };
  listen("Network.requestWillBeSent", &NetworkAdapter::OnRequestWillBeSent);
  listen("Network.requestWillBeSentExtraInfo", &NetworkAdapter::OnRequestWillBeSentExtraInfo);
  listen("Network.responseReceived", &NetworkAdapter::OnResponseReceived);
  listen("Network.responseReceivedExtraInfo", &NetworkAdapter::OnResponseReceivedExtraInfo);
  listen("Network.requestServedFromCache", &NetworkAdapter::OnRequestServedFromCache);
  listen("Network.dataReceived", &NetworkAdapter::OnDataReceived);
  listen("Network.loadingFinished", &NetworkAdapter::OnLoadingFinished);
  listen("Network.loadingFailed", &NetworkAdapter::OnLoadingFailed);
  listen("Fetch.requestPaused", &NetworkAdapter::OnRequestPaused);

  // Body buffers are requested only when bodyBuffers is set; otherwise both sizes are zero.
  Send("Network.enable", {{"maxTotalBufferSize", parts_.bodyBuffers ? kNetworkTotalBufferBytes : 0},
                          {"maxResourceBufferSize", parts_.bodyBuffers ? kNetworkResourceBufferBytes : 0}});
  // The user agent override needs both this reply and agentWanted_ from
  // ApplySettingsForMeasurement, so whichever comes second makes ApplyUserAgent send it.
  session.SendCommand(
      "Browser.getVersion", Json::object(),
      [this](const Json& result, const std::string& error) {
        // A failed reply leaves browserAgent_ empty, so ApplyUserAgent never sends an override.
        if (!error.empty()) return;
        {
          std::lock_guard lock(lock_);
          browserAgent_ = TextOf(result, "userAgent");
        }
        ApplyUserAgent();
      },
      "");
}

void NetworkAdapter::EmulateLink(uint32_t downKbps, uint32_t upKbps, uint32_t rttMs, double lossPercent) {
  // Throughputs in bytes a second; -1 leaves a direction alone.
  auto bytesPerSecond = [](uint32_t kbps) { return kbps == 0 ? -1.0 : kbps * 1000.0 / 8; };
  // E.g. 5000 kbps down gives 5000 * 1000 / 8 = 625000 bytes a second; 0 kbps gives -1.
  Send("Network.emulateNetworkConditions", {{"offline", false},
                                            {"latency", rttMs},
                                            {"downloadThroughput", bytesPerSecond(downKbps)},
                                            {"uploadThroughput", bytesPerSecond(upKbps)},
                                            {"packetLoss", lossPercent}});
}

void NetworkAdapter::ApplySettingsForMeasurement() {
  const net::NetworkSettings settings = tracker_.NetworkSettingsSnapshot();
  // Credentials count only when they contain ':'.
  const auto authWanted = [](const std::string& credentials) { return credentials.find(':') != std::string::npos; };
  // Interception is switched on only when some setting can block or rewrite a request: block
  // lists, ad blocking, header edits, host overrides, or credentials.
  const bool intercept = !settings.blockList.empty() || settings.blockads || !settings.addHeaders.empty() ||
                         !settings.setHeaders.empty() || !settings.hostOverrides.empty() ||
                         !settings.hostUrlOverrides.empty() || authWanted(settings.basicAuth) ||
                         authWanted(settings.scriptBasicAuth);
  const bool ignoreCertificates = settings.ignoreSSL;
  {
    std::lock_guard lock(lock_);
    // Each measurement re-arms the override, so the agent is sent again even if an earlier
    // measurement already sent it.
    agentWanted_ = true;
    interceptionOn_ = intercept;
  }
  ApplyUserAgent();
  Send("Security.setIgnoreCertificateErrors", {{"ignore", ignoreCertificates}});
  UpdateInterception();
}

void NetworkAdapter::FollowMainDocument(std::shared_ptr<MainDocument> mainDocument) {
  std::lock_guard lock(lock_);
  mainDocument_ = std::move(mainDocument);
}

void NetworkAdapter::ApplyUserAgent() {
  std::string agent;
  {
    std::lock_guard lock(lock_);
    if (!agentWanted_ || browserAgent_.empty()) return;
    // Clearing the flag under the lock lets only one caller send the override for each arming.
    agentWanted_ = false;
    agent = browserAgent_;
  }
  tracker_.BeforeInternetOpen(agent);
  Send("Network.setUserAgentOverride", {{"userAgent", agent}});
}

void NetworkAdapter::Send(const std::string& method, Json params) {
  // Before Attach there is no session and commands are dropped; replies are always ignored.
  if (session_ == nullptr) return;
  session_->SendCommand(
      method, std::move(params), [](const Json&, const std::string&) {}, pageSessionId_);
}

void NetworkAdapter::Status(RequestHandle handle, int64_t ticks, const net::RequestStatus& status) {
  // Tracker work is stamped with the event's own time; 0 means the event had none, so the current
  // ticks are used.
  platform::ScopedEventTime pin(ticks != 0 ? ticks : platform::NowTicks());
  tracker_.OnStatusCallback(handle, status);
}

void NetworkAdapter::ShareResponse(RequestHandle handle) {
  std::optional<net::HttpResponse> view;
  {
    std::lock_guard lock(lock_);
    // The view reads the exchange and is built under the lock; the tracker is called after the
    // lock is released.
    if (const Exchange* exchange = ExchangeOf(handle)) view = ResponseView(*exchange);
  }
  if (view) tracker_.OnResponse(handle, *view);
}

NetworkAdapter::Exchange* NetworkAdapter::ExchangeOf(RequestHandle handle) {
  const auto id = requestIdByHandle_.find(handle);
  if (id == requestIdByHandle_.end()) return nullptr;
  const auto exchange = exchanges_.find(id->second);
  // The pointer is valid only while lock_ is held and the entry is not erased.
  return exchange == exchanges_.end() ? nullptr : &exchange->second;
}

// --- Events ---

void NetworkAdapter::OnRequestWillBeSent(const Json& params) {
  const std::string requestId = TextOf(params, "requestId");
  const Json* request = Member(params, "request");
  if (requestId.empty() || request == nullptr || !request->is_object()) return;
  const int64_t ticks = EventTicks(params);
  std::shared_ptr<MainDocument> mainDocument;
  {
    std::lock_guard lock(lock_);
    mainDocument = mainDocument_;
  }
  // Decide runs once for each event here; MainDocument answers every listener of the same event
  // alike.
  const bool main = mainDocument != nullptr && mainDocument->Decide(params) != MainDocument::Request::kOther;
  const Json* redirectResponse = Member(params, "redirectResponse");
  // A redirectResponse marks a new hop of a request already under way under the same requestId.
  if (redirectResponse != nullptr && redirectResponse->is_object()) {
    Redirect(requestId, *request, *redirectResponse, ticks, main);
  } else {
    OpenRequest(requestId, *request, ticks, main);
  }
}

void NetworkAdapter::OpenRequest(const std::string& requestId, const Json& request, int64_t ticks, bool mainDocument) {
  const std::string url = TextOf(request, "url");
  const std::string method = TextOf(request, "method");
  // Rendering and reparsing drops pseudo-headers and Host and gives the shape a reparsed block
  // has, so an unchanged block later compares equal to `headers`.
  const HeaderFields headers = ParseHeaderBlock(HeaderLines(FieldsOf(Member(request, "headers"))));
  const net::UrlParts parts = SplitWithHost(url).value_or(net::UrlParts{});
  const bool tracked = !parts.host.empty() && IsHttp(parts) && !method.empty();
  RequestHandle handle = 0;
  RequestHandle connect = 0;
  uint32_t postDataLength = 0;
  std::optional<std::pair<PausedRequest, Decision>> matched;
  {
    std::lock_guard lock(lock_);
    // operator[] creates the exchange when no earlier event did.
    Exchange& exchange = exchanges_[requestId];
    // A reused requestId drops its old handle mapping before the exchange restarts.
    if (exchange.handle != 0) requestIdByHandle_.erase(exchange.handle);
    // Extra information and a paused twin may have come first.
    Exchange fresh;
    // Only sentHeaders and paused, which earlier events may have deposited, survive; every other
    // field starts over.
    fresh.sentHeaders = std::move(exchange.sentHeaders);
    fresh.paused = std::move(exchange.paused);
    exchange = std::move(fresh);
    exchange.mainDocument = mainDocument;
    exchange.url = url;
    exchange.method = method;
    exchange.requestHeaders = headers;
    // The post body length is clamped to UINT32_MAX.
    exchange.postDataLength = postDataLength =
        static_cast<uint32_t>(std::min<size_t>(TextOf(request, "postData").size(), UINT32_MAX));
    exchange.openTicks = ticks;
    // Tracked requests take two consecutive numbers, request then connect; e.g. a counter at 5
    // gives handle 5 and connect 6.
    if (tracked) {
      handle = exchange.handle = nextHandle_++;
      connect = exchange.connect = nextHandle_++;
      requestIdByHandle_[handle] = requestId;
    } else {
      // An untracked request's decision is its unchanged URL, so any paused twin continues as
      // sent.
      exchange.decision = Decision{url};
      matched = TakeMatchedDecision(exchange);
    }
  }
  if (!tracked) {
    if (matched) Resolve(matched->first, matched->second);
    return;
  }

  platform::ScopedEventTime pin(ticks != 0 ? ticks : platform::NowTicks());
  std::string server = parts.Authority();
  tracker_.BeforeInternetConnect(internetHandle_, server);
  tracker_.AfterInternetConnect(connect, parts.Authority(), internetHandle_);
  std::string object = parts.Object();
  uint32_t flags = EqualsIgnoringCase(parts.scheme, "https") ? wininet::kFlagSecure : 0;
  const std::string* referrer = FindHeader(headers, "Referer");
  bool blocked = false;
  // A null record means the tracker did not open the request; `blocked` then tells whether it must
  // fail or may go out unmeasured.
  std::unique_ptr<CWinInetRequest> record = tracker_.BeforeHttpOpenRequest(
      connect, method, object, "HTTP/1.1", referrer ? *referrer : std::string(), "", flags, 0, blocked);
  const bool opened = record != nullptr;
  std::string block = HeaderLines(headers);
  if (opened) {
    tracker_.AfterHttpOpenRequest(handle, std::move(record), 0);
    if (mainDocument) tracker_.OnMainDocument(handle);
    // The block is parsed back after this call, so whatever it holds by then becomes the outgoing
    // header list.
    tracker_.BeforeHttpSendRequest(handle, block, nullptr, postDataLength);
    // The protocol reports the connection's steps only with the response, so a request
    // still waiting for one must count as outstanding from the moment it went out.
    tracker_.AwaitingResponse(handle);
  } else {
    // Only the connect handle was opened, so only it is closed.
    tracker_.OnInternetCloseHandle(connect);
  }
  // Built from server and object as they stand after the tracker calls; if the result differs from
  // the original URL, the decision carries it as newUrl.
  const std::string finalUrl = parts.scheme + "://" + server + object;
  const std::string cacheLines = CacheLinesFor(url);
  {
    std::lock_guard lock(lock_);
    const auto found = exchanges_.find(requestId);
    // If the exchange was forgotten while the lock was released, there is nothing left to decide.
    if (found == exchanges_.end()) return;
    Exchange& exchange = found->second;
    Decision decision{url};
    if (!opened) {
      requestIdByHandle_.erase(handle);
      exchange.handle = 0;
      // A blocked request gets no headers; an unblocked, unmeasured one still receives the cache's
      // lines.
      decision.blocked = blocked;
      // Not measured, but the cache still wants its say.
      if (!blocked && !cacheLines.empty()) {
        HeaderFields outgoing = headers;
        ApplyHeaderLines(outgoing, cacheLines, net::HeaderMode::kReplaceOrAdd);
        decision.headers = std::move(outgoing);
      }
    } else {
      HeaderFields outgoing = ParseHeaderBlock(block);
      // Lines apply in a fixed order: the tracker's block, then added lines in their stored order,
      // then the cache's replacing lines last, so the cache's values win.
      for (const auto& [lines, mode] : exchange.addedLines) ApplyHeaderLines(outgoing, lines, mode);
      ApplyHeaderLines(outgoing, cacheLines, net::HeaderMode::kReplaceOrAdd);
      // Headers are set only when something changed, so an untouched request continues without a
      // header override.
      if (outgoing != headers) decision.headers = outgoing;
      if (finalUrl != url) decision.newUrl = finalUrl;
      exchange.requestHeaders = std::move(outgoing);
    }
    exchange.decision = std::move(decision);
    matched = TakeMatchedDecision(exchange);
  }
  if (matched) Resolve(matched->first, matched->second);
}

void NetworkAdapter::Redirect(const std::string& requestId, const Json& request, const Json& redirectResponse,
                              int64_t ticks, bool mainDocument) {
  const std::string target = TextOf(request, "url");
  const HeaderFields headers = ParseHeaderBlock(HeaderLines(FieldsOf(Member(request, "headers"))));
  bool known = false;
  RequestHandle handle = 0;
  net::HttpResponse response;
  std::optional<std::pair<PausedRequest, Decision>> matched;
  {
    std::lock_guard lock(lock_);
    const auto found = exchanges_.find(requestId);
    // A redirect for an unknown requestId is handled as a new request.
    known = found != exchanges_.end();
    if (known) {
      Exchange& exchange = found->second;
      handle = exchange.handle;
      if (handle == 0) {
        // Untracked from its start: followed only to pair its paused hops.
        exchange.url = target;
        exchange.decision = Decision{target};
        matched = TakeMatchedDecision(exchange);
      } else {
        // The redirect response is recorded and timed as the finished hop's response, unless it
        // came from a cache.
        exchange.response = ResponseOf(redirectResponse);
        response = ResponseView(exchange);
        if (!response.fromCache) response.phases = PhasesOf(redirectResponse, SentBytes(exchange));
      }
    }
  }
  if (!known) {
    OpenRequest(requestId, request, ticks, mainDocument);
    return;
  }
  if (handle != 0) {
    // The tracker sees the hop's response before the redirect step names the target.
    tracker_.OnResponse(handle, response);
    net::RequestStatus redirect{.step = net::RequestStep::kRedirect, .text = target};
    redirect.target = SplitWithHost(target);
    Status(handle, ticks, redirect);
  }
  RequestHandle closedConnect = 0;
  // Cache lines are looked up with the lock released, and only for tracked requests.
  const std::string cacheLines = handle != 0 ? CacheLinesFor(target) : std::string();
  if (handle != 0) {
    std::lock_guard lock(lock_);
    const auto found = exchanges_.find(requestId);
    if (found == exchanges_.end()) return;
    Exchange& exchange = found->second;
    exchange.url = target;
    exchange.requestHeaders = headers;
    // Per-hop state restarts here. Handle, connect, addedLines and mainDocument carry over to the
    // next hop.
    exchange.sentHeaders.reset();
    exchange.response.reset();
    exchange.receivedHeaders.reset();
    exchange.receivedHeadersText.clear();
    exchange.servedFromCache = false;
    exchange.networkStatusSeen = false;
    exchange.bytesCounted = 0;
    exchange.openTicks = ticks;
    Decision decision{target};
    // The tracker closed the request through CloseHandle. The next hop is blocked, the handle is
    // unmapped, and its connect handle is closed below.
    if (exchange.hopClosed) {
      decision.blocked = true;
      requestIdByHandle_.erase(handle);
      exchange.handle = 0;
      closedConnect = exchange.connect;
    } else {
      // Lines added to a request stay with it through its redirects.
      HeaderFields outgoing = headers;
      // Added lines apply before the cache's lines, as for the first hop.
      for (const auto& [lines, mode] : exchange.addedLines) ApplyHeaderLines(outgoing, lines, mode);
      ApplyHeaderLines(outgoing, cacheLines, net::HeaderMode::kReplaceOrAdd);
      if (outgoing != headers) decision.headers = outgoing;
      exchange.requestHeaders = std::move(outgoing);
    }
    exchange.decision = std::move(decision);
    matched = TakeMatchedDecision(exchange);
  }
  if (closedConnect != 0) {
    platform::ScopedEventTime pin(ticks != 0 ? ticks : platform::NowTicks());
    tracker_.OnInternetCloseHandle(closedConnect);
  }
  if (matched) Resolve(matched->first, matched->second);
}

NetworkAdapter::Response NetworkAdapter::ResponseOf(const Json& json) {
  Response response;
  const double status = NumberOf(json, "status", 0);
  // A status outside 1 to 999 becomes 0.
  response.status = status > 0 && status < 1000 ? static_cast<int32_t>(status) : 0;
  response.statusText = TextOf(json, "statusText");
  // CR and LF are removed because the status text may be spliced into a synthesized status line.
  std::erase_if(response.statusText, [](char c) { return c == '\r' || c == '\n'; });
  response.protocol = TextOf(json, "protocol");
  response.headers = FieldsOf(Member(json, "headers"));
  response.headersText = TextOf(json, "headersText");
  response.requestHeadersText = TextOf(json, "requestHeadersText");
  response.mimeType = TextOf(json, "mimeType");
  in_addr address{};
  // Only IPv4 text parses; any other address leaves the connection zeroed. s_addr keeps network
  // byte order.
  if (inet_pton(AF_INET, TextOf(json, "remoteIPAddress").c_str(), &address) == 1) {
    const double port = NumberOf(json, "remotePort", 0);
    response.connection.address = address.s_addr;
    response.connection.port = port > 0 && port < 65536 ? static_cast<uint16_t>(port) : 0;
  }
  const double connectionId = NumberOf(json, "connectionId", 0);
  // The bound keeps the id inside the range a double holds exactly (2^53 is about 9.007e15).
  response.connectionId = connectionId > 0 && connectionId < 9e15 ? static_cast<uint64_t>(connectionId) : 0;
  // Service-worker answers count as from cache, alike for timing and for failure handling.
  response.fromCache =
      FlagOf(json, "fromDiskCache") || FlagOf(json, "fromPrefetchCache") || FlagOf(json, "fromServiceWorker");
  return response;
}

std::optional<net::NetworkPhases> NetworkAdapter::PhasesOf(const Json& response, uint32_t sentBytes) {
  const Json* timing = Member(response, "timing");
  if (timing == nullptr) return std::nullopt;
  // A missing or unconvertible requestTime gives 0, and then no phases at all.
  const int64_t base = TicksFromProtocolTime(NumberOf(*timing, "requestTime", 0));
  if (base == 0) return std::nullopt;
  // Offsets are ms after requestTime; -1 for a phase that did not happen.
  const auto at = [&](const char* key) -> int64_t {
    const double ms = NumberOf(*timing, key, -1);
    // -1 (a phase that did not happen), NaN and absurd offsets all give 0.
    if (!(ms >= 0 && ms < 1e9)) return 0;
    // E.g. dnsStart 2.5 gives base + round(2.5 * kTicksPerMs).
    return base + std::llround(ms * static_cast<double>(platform::kTicksPerMs));
  };
  net::NetworkPhases phases;
  // An end is read only when its start exists, so no phase has an end without a start.
  if ((phases.resolving = at("dnsStart")) != 0) phases.resolved = at("dnsEnd");
  if ((phases.connecting = at("connectStart")) != 0) {
    // True only when connectStart is offset 0, i.e. the connection began at requestTime itself.
    phases.connectBeforeRequest = phases.connecting == base;
    // The browser's connect includes the TLS handshake; the tracker times that from
    // connected to sending.
    phases.connected = at("sslStart");
    // Without TLS, sslStart is -1 and the connect's own end is used.
    if (phases.connected == 0) phases.connected = at("connectEnd");
  }
  phases.sending = at("sendStart");
  // The fallbacks chain from base to sending, sent and headersReceived, so each of these three is
  // always set.
  if (phases.sending == 0) phases.sending = base;
  phases.sent = at("sendEnd");
  if (phases.sent == 0) phases.sent = phases.sending;
  phases.headersReceived = at("receiveHeadersEnd");
  if (phases.headersReceived == 0) phases.headersReceived = phases.sent;
  phases.bytesSent = sentBytes;
  // The response's encodedDataLength so far seeds bytesReceived.
  phases.bytesReceived = CountOf(NumberOf(response, "encodedDataLength", 0));
  return phases;
}

void NetworkAdapter::OnRequestWillBeSentExtraInfo(const Json& params) {
  const std::string requestId = TextOf(params, "requestId");
  if (requestId.empty()) return;
  HeaderFields headers = FieldsOf(Member(params, "headers"));
  std::lock_guard lock(lock_);
  // This event may precede requestWillBeSent; operator[] creates the exchange, and OpenRequest
  // keeps sentHeaders.
  exchanges_[requestId].sentHeaders = std::move(headers);
}

void NetworkAdapter::OnResponseReceived(const Json& params) {
  const std::string requestId = TextOf(params, "requestId");
  const Json* json = Member(params, "response");
  if (requestId.empty() || json == nullptr || !json->is_object()) return;
  RequestHandle handle = 0;
  bool fromCache = false;
  net::HttpResponse response;
  std::string url;
  IHttpCacheObserver* cache = nullptr;
  std::string headerLines;
  {
    std::lock_guard lock(lock_);
    const auto found = exchanges_.find(requestId);
    // Untracked exchanges get no response handling, including no cache reports.
    if (found == exchanges_.end() || found->second.handle == 0) return;
    Exchange& exchange = found->second;
    handle = exchange.handle;
    exchange.response = ResponseOf(*json);
    response = ResponseView(exchange);
    fromCache = response.fromCache;
    // Answered locally (cache, service worker) or without timing: reads alone tell of it.
    if (!fromCache) response.phases = PhasesOf(*json, SentBytes(exchange));
    url = exchange.url;
    // Only a GET answered 2xx or 304 reaches the cache observer.
    if (StoredByTheCache(exchange.method, exchange.response->status)) cache = cache_;
    // The fetched response's header lines are rendered under the lock for the cache observer.
    if (cache != nullptr && !fromCache) headerLines = HeaderLines(exchange.response->headers);
  }
  // A cached answer reports a use at the current wall clock; a network answer reports its headers
  // and response time.
  if (cache != nullptr && fromCache) {
    cache->ServedFromCache(url, WallClockMs());
  } else if (cache != nullptr) {
    cache->ResponseFetched(url, headerLines, ResponseTimeMs(*json));
  }
  const bool timed = response.phases.has_value();
  // The tracker takes the response before networkStatusSeen is set.
  tracker_.OnResponse(handle, response);
  // Only a timed response sets networkStatusSeen. That flag decides whether later data and the
  // finish are reported as network status steps or only as reads.
  if (!timed) return;
  std::lock_guard lock(lock_);
  const auto found = exchanges_.find(requestId);
  if (found == exchanges_.end()) return;
  found->second.networkStatusSeen = true;
  // bytesCounted starts at the response's encodedDataLength, so OnLoadingFinished reports only the
  // remainder.
  found->second.bytesCounted += CountOf(NumberOf(*json, "encodedDataLength", 0));
}

void NetworkAdapter::OnResponseReceivedExtraInfo(const Json& params) {
  const std::string requestId = TextOf(params, "requestId");
  if (requestId.empty()) return;
  HeaderFields headers = FieldsOf(Member(params, "headers"));
  std::string headersText = TextOf(params, "headersText");
  std::lock_guard lock(lock_);
  // May arrive before the request or response events; operator[] creates the exchange.
  Exchange& exchange = exchanges_[requestId];
  exchange.receivedHeaders = std::move(headers);
  exchange.receivedHeadersText = std::move(headersText);
}

void NetworkAdapter::OnRequestServedFromCache(const Json& params) {
  const std::string requestId = TextOf(params, "requestId");
  std::string url;
  IHttpCacheObserver* cache = nullptr;
  {
    std::lock_guard lock(lock_);
    const auto found = exchanges_.find(requestId);
    if (found == exchanges_.end()) return;
    // The flag makes ResponseView report fromCache and makes OnLoadingFailed treat the request as
    // having reached the network.
    found->second.servedFromCache = true;
    url = found->second.url;
    // Any GET is reported here, whatever its status.
    if (found->second.method == "GET") cache = cache_;
  }
  if (cache != nullptr) cache->ServedFromCache(url, WallClockMs());
}

void NetworkAdapter::OnDataReceived(const Json& params) {
  const std::string requestId = TextOf(params, "requestId");
  const uint32_t encoded = CountOf(NumberOf(params, "encodedDataLength", 0));
  const uint32_t length = CountOf(NumberOf(params, "dataLength", 0));
  RequestHandle handle = 0;
  bool network = false;
  {
    std::lock_guard lock(lock_);
    const auto found = exchanges_.find(requestId);
    if (found == exchanges_.end() || found->second.handle == 0) return;
    handle = found->second.handle;
    network = found->second.networkStatusSeen;
    // Only requests with a network response accumulate bytes.
    if (network) found->second.bytesCounted += encoded;
  }
  const int64_t ticks = EventTicks(params);
  // Each chunk becomes a response-received step carrying its encoded bytes.
  if (network) Status(handle, ticks, {.step = net::RequestStep::kResponseReceived, .bytes = encoded});
  // A chunk with no decoded bytes reports no read.
  if (length == 0) return;
  // The response is shared again before every read, so the tracker sees the latest headers.
  ShareResponse(handle);
  platform::ScopedEventTime pin(ticks != 0 ? ticks : platform::NowTicks());
  // The bytes themselves are fetched once the load finished.
  tracker_.OnInternetReadFile(handle, nullptr, length);
}

void NetworkAdapter::OnLoadingFinished(const Json& params) {
  const std::string requestId = TextOf(params, "requestId");
  const int64_t ticks = EventTicks(params);
  // E.g. 300 bytes counted at the response plus 1000 in data chunks makes 1300; a total of 1500
  // leaves 200 to report.
  const int64_t total = CountOf(NumberOf(params, "encodedDataLength", 0));
  RequestHandle handle = 0;
  bool network = false;
  bool bodyWanted = false;
  int64_t uncounted = 0;
  {
    std::lock_guard lock(lock_);
    const auto found = exchanges_.find(requestId);
    if (found == exchanges_.end()) return;
    Exchange& exchange = found->second;
    handle = exchange.handle;
    network = exchange.networkStatusSeen;
    uncounted = total - exchange.bytesCounted;
    // Raising the counter to the total keeps a later report from counting the same bytes twice.
    if (network && uncounted > 0) exchange.bytesCounted = total;
    std::string type;
    // A body is wanted only for a tracked request with a response and a content type KeepsBody
    // accepts. It must also be a main document, unless allBodiesWanted_ is set.
    bodyWanted = parts_.responseBodies && (allBodiesWanted_ || exchange.mainDocument) && handle != 0 &&
                 exchange.response && ContentTypeOf(exchange, type) && KeepsBody(type);
  }
  if (handle != 0 && network && uncounted > 0) {
    Status(handle, ticks, {.step = net::RequestStep::kResponseReceived, .bytes = static_cast<uint32_t>(uncounted)});
  }
  // Finish closes the handles and forgets the exchange first, so the body is fetched using the
  // requestId and handle captured above.
  Finish(requestId, ticks);
  if (!bodyWanted || session_ == nullptr) return;
  {
    std::lock_guard lock(lock_);
    // While holdBodies_ is set, the fetch is queued in heldBodies_ instead of run now.
    if (holdBodies_) {
      heldBodies_.push_back(HeldBody{requestId, handle});
      return;
    }
  }
  FetchBody(requestId, handle);
}

void NetworkAdapter::Finish(const std::string& requestId, int64_t ticks) {
  RequestHandle handle = 0;
  RequestHandle connect = 0;
  bool network = false;
  {
    std::lock_guard lock(lock_);
    const auto found = exchanges_.find(requestId);
    if (found == exchanges_.end()) return;
    handle = found->second.handle;
    connect = found->second.connect;
    network = found->second.networkStatusSeen;
  }
  if (handle != 0) {
    ShareResponse(handle);
    // A network response ends with a completion step; any other ends with a zero-length read.
    if (network) {
      Status(handle, ticks, {.step = net::RequestStep::kRequestComplete});
    } else {
      // A response from the cache has no network steps: the end of its reads ends it.
      platform::ScopedEventTime pin(ticks != 0 ? ticks : platform::NowTicks());
      tracker_.OnInternetReadFile(handle, nullptr, 0);
    }
    // Both handles close at the finish.
    Close(handle, connect, ticks);
  }
  // Forget also releases any paused request still held for this exchange.
  Forget(requestId);
}

void NetworkAdapter::OnLoadingFailed(const Json& params) {
  const std::string requestId = TextOf(params, "requestId");
  const int64_t ticks = EventTicks(params);
  // The browser's error text maps to the tracker's error code.
  const int32_t error = ErrorCodeForNetError(TextOf(params, "errorText"));
  RequestHandle handle = 0;
  RequestHandle connect = 0;
  bool reachedNetwork = false;
  int64_t openTicks = 0;
  std::string host;
  {
    std::lock_guard lock(lock_);
    const auto found = exchanges_.find(requestId);
    if (found == exchanges_.end()) return;
    const Exchange& exchange = found->second;
    handle = exchange.handle;
    connect = exchange.connect;
    // A timed response, a served-from-cache event or a cache-flagged response all count as
    // reaching the network.
    reachedNetwork =
        exchange.networkStatusSeen || exchange.servedFromCache || (exchange.response && exchange.response->fromCache);
    openTicks = exchange.openTicks;
    if (const auto parts = SplitWithHost(exchange.url)) host = parts->Authority();
  }
  if (handle != 0) {
    ShareResponse(handle);
    // Failed before any response: the network's first step is where it stopped.
    if (!reachedNetwork) Status(handle, openTicks, {.step = net::RequestStep::kResolvingName, .text = host});
    // The failure step uses the failure event's own time, after any resolving step timed at
    // openTicks.
    Status(handle, ticks,
           {.step = net::RequestStep::kRequestComplete, .failed = true, .error = static_cast<uint32_t>(error)});
    Close(handle, connect, ticks);
  }
  Forget(requestId);
}

void NetworkAdapter::Close(RequestHandle handle, RequestHandle connect, int64_t ticks) {
  platform::ScopedEventTime pin(ticks != 0 ? ticks : platform::NowTicks());
  // The request handle closes before its connect handle.
  tracker_.OnInternetCloseHandle(handle);
  tracker_.OnInternetCloseHandle(connect);
}

void NetworkAdapter::Forget(const std::string& requestId) {
  std::optional<PausedRequest> stranded;
  {
    std::lock_guard lock(lock_);
    const auto found = exchanges_.find(requestId);
    if (found == exchanges_.end()) return;
    if (found->second.handle != 0) requestIdByHandle_.erase(found->second.handle);
    // A paused request still held when the exchange goes is continued unchanged, so the browser is
    // not left waiting on it.
    stranded = std::move(found->second.paused);
    exchanges_.erase(found);
  }
  if (stranded) ContinueUnchanged(stranded->fetchId);
}

// --- What the tracker is told, and its commands ---

std::string NetworkAdapter::RequestHeaderBlock(const Exchange& exchange) const {
  std::string block;
  // The browser's own request header text is preferred whenever the response carried it.
  if (exchange.response && !exchange.response->requestHeadersText.empty()) {
    block = exchange.response->requestHeadersText;
  } else {
    const net::UrlParts parts = SplitWithHost(exchange.url).value_or(net::UrlParts{});
    // Before any response the version defaults to HTTP/1.1.
    const std::string version = exchange.response ? HttpVersion(exchange.response->protocol) : "HTTP/1.1";
    // sentHeaders from the extra-info event take precedence over the headers the request
    // announced.
    block = exchange.method + " " + parts.Object() + " " + version + "\r\n" +
            HeaderLines(exchange.sentHeaders ? *exchange.sentHeaders : exchange.requestHeaders) + "\r\n";
  }
  // The block passes through HeaderBlockWithoutCredentials in both cases, and SentBytes counts the
  // result.
  return HeaderBlockWithoutCredentials(block);
}

bool NetworkAdapter::ContentTypeOf(const Exchange& exchange, std::string& type) {
  if (!exchange.response) return false;
  // Headers from the extra-info event take precedence; without a Content-Type header, the mimeType
  // field is used.
  const std::string* header =
      FindHeader(exchange.receivedHeaders ? *exchange.receivedHeaders : exchange.response->headers, "Content-Type");
  type = header != nullptr ? *header : exchange.response->mimeType;
  return !type.empty();
}

uint32_t NetworkAdapter::SentBytes(const Exchange& exchange) const {
  // E.g. a 400-byte header block and a 100-byte post body give 500.
  return static_cast<uint32_t>(RequestHeaderBlock(exchange).size()) + exchange.postDataLength;
}

net::HttpResponse NetworkAdapter::ResponseView(const Exchange& exchange) const {
  net::HttpResponse view;
  if (const auto parts = SplitWithHost(exchange.url)) view.host = parts->Authority();
  view.requestHeaders = RequestHeaderBlock(exchange);
  // fromCache is set even before a response exists, from the served-from-cache event.
  view.fromCache = exchange.servedFromCache || (exchange.response && exchange.response->fromCache);
  if (!exchange.response) return view;
  const Response& response = *exchange.response;
  view.status = response.status;
  // Raw header text is preferred: the response's first, then the extra-info event's, and only then
  // a synthesized block.
  if (!response.headersText.empty()) {
    view.responseHeaders = response.headersText;
  } else if (!exchange.receivedHeadersText.empty()) {
    view.responseHeaders = exchange.receivedHeadersText;
  } else {
    // E.g. protocol "h2", status 200 and empty status text give "HTTP/2 200\r\n", then the lines,
    // then a blank line.
    view.responseHeaders = HttpVersion(response.protocol) + " " + std::to_string(response.status) +
                           (response.statusText.empty() ? "" : " " + response.statusText) + "\r\n" +
                           HeaderLines(exchange.receivedHeaders ? *exchange.receivedHeaders : response.headers) +
                           "\r\n";
  }
  ContentTypeOf(exchange, view.contentType);
  view.connection = response.connection;
  view.connectionId = response.connectionId;
  return view;
}

bool NetworkAdapter::SecurityFlags(RequestHandle handle, uint32_t& flags) {
  std::lock_guard lock(lock_);
  const Exchange* exchange = ExchangeOf(handle);
  const auto parts = exchange != nullptr ? SplitWithHost(exchange->url) : std::nullopt;
  if (!parts) return false;
  // The secure bit comes from the URL's scheme on every query and is never stored.
  flags = exchange->ignoreFlags | (EqualsIgnoringCase(parts->scheme, "https") ? net::kSecurityFlagSecure : 0);
  return true;
}

bool NetworkAdapter::SetSecurityFlags(RequestHandle handle, uint32_t flags) {
  // Certificate errors are ignored browser-wide per measurement; the request keeps the
  // flags it was given.
  std::lock_guard lock(lock_);
  Exchange* exchange = ExchangeOf(handle);
  if (exchange == nullptr) return false;
  // Masking out the secure bit on store leaves the scheme as its only source.
  exchange->ignoreFlags = flags & ~net::kSecurityFlagSecure;
  return true;
}

bool NetworkAdapter::AddHeaders(RequestHandle handle, const std::string& lines, net::HeaderMode mode) {
  std::lock_guard lock(lock_);
  Exchange* exchange = ExchangeOf(handle);
  if (exchange == nullptr) return false;
  const auto entry = std::make_pair(lines, mode);
  // Replacing lines come again at every send; once is enough.
  if (mode == net::HeaderMode::kReplaceOrAdd &&
      std::find(exchange->addedLines.begin(), exchange->addedLines.end(), entry) != exchange->addedLines.end()) {
    // Only duplicate replacing entries are skipped; the same added lines in another mode append
    // again.
    return true;
  }
  exchange->addedLines.push_back(entry);
  return true;
}

void NetworkAdapter::CloseHandle(RequestHandle handle) {
  std::lock_guard lock(lock_);
  // CloseHandle only marks the exchange; the next redirect hop acts on the mark by blocking itself
  // and closing the connect handle.
  if (Exchange* exchange = ExchangeOf(handle)) exchange->hopClosed = true;
}

}  // namespace browser
