// The adapter's request interception: which requests the browser pauses, and what each
// paused request is told once the tracker decided for its hop.
#include <string>
#include <utility>
#include <vector>

#include "base/header_text.h"
#include "browser/network_adapter.h"
#include "browser/protocol_fields.h"
#include "platform/log.h"

namespace browser {
namespace {

// A Fetch URL pattern that matches the URL alone: its wildcards are escaped.
std::string UrlPatternMatchingOnly(const std::string& url) {
  // Each '*', '?' and '\' gets a backslash before it, so "a?b*" becomes "a\?b\*" and the pattern
  // matches only that literal URL.
  std::string pattern;
  for (char c : url) {
    if (c == '*' || c == '?' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// The headers a paused request goes on with. The browser refuses a Host header here: a
// Host override reaches plain HTTP on the wire, through the socket layer.
Json HeaderEntries(const HeaderFields& fields) {
  Json entries = Json::array();
  for (const HeaderField& field : fields) {
    // Pseudo-headers and Host are left out of the list the paused request is continued with.
    if (IsPseudoHeader(field.name) || EqualsIgnoringCase(field.name, "Host")) continue;
    entries.push_back({{"name", field.name}, {"value", field.value}});
  }
  return entries;
}

}  // namespace

void NetworkAdapter::WatchCache(IHttpCacheObserver& cache) {
  {
    std::lock_guard lock(lock_);
    cache_ = &cache;
  }
  // The callback is registered outside the lock because UpdateInterception takes the lock itself.
  cache.OnPendingRequestsChanged([this] { UpdateInterception(); });
  UpdateInterception();
}

void NetworkAdapter::UpdateInterception() {
  bool everything = false;
  IHttpCacheObserver* cache = nullptr;
  {
    std::lock_guard lock(lock_);
    // Both values are copied under the lock so the cache's URLs can be read without holding it.
    everything = interceptionOn_;
    cache = cache_;
  }
  Json patterns = Json::array();
  if (everything) {
    // "*" pauses every request at the request stage, so every request waits for a decision.
    patterns.push_back({{"urlPattern", "*"}, {"requestStage", "Request"}});
  } else if (cache != nullptr) {
    for (const std::string& url : cache->PendingUrls()) {
      patterns.push_back({{"urlPattern", UrlPatternMatchingOnly(url)}, {"requestStage", "Request"}});
    }
  }
  std::vector<std::string> released;
  {
    std::lock_guard lock(lock_);
    // When the patterns are unchanged, no command is sent, so repeated cache notifications with
    // the same URLs cost nothing.
    if (patterns == fetchPatterns_) return;
    fetchPatterns_ = patterns;
    // With interception turned off, no decision will ever reach the requests already paused. They
    // are collected here and continued after the lock is released.
    if (patterns.empty()) {
      // Nothing will decide for requests still waiting: let them go.
      for (auto& [requestId, exchange] : exchanges_) {
        if (exchange.paused) released.push_back(exchange.paused->fetchId);
        exchange.paused.reset();
      }
    }
  }
  for (const std::string& fetchId : released) ContinueUnchanged(fetchId);
  if (patterns.empty()) {
    Send("Fetch.disable", Json::object());
  } else {
    Send("Fetch.enable", {{"patterns", std::move(patterns)}});
  }
}

std::string NetworkAdapter::CacheLinesFor(const std::string& url) {
  IHttpCacheObserver* cache = nullptr;
  {
    std::lock_guard lock(lock_);
    cache = cache_;
  }
  return cache != nullptr ? cache->PendingRequestHeaders(url) : std::string();
}

bool NetworkAdapter::InterceptionOn() const {
  std::lock_guard lock(lock_);
  return interceptionOn_;
}

void NetworkAdapter::OnRequestPaused(const Json& params) {
  const std::string fetchId = TextOf(params, "requestId");
  // A paused event without a Fetch id cannot be answered, so it is ignored.
  if (fetchId.empty()) return;
  const std::string networkId = TextOf(params, "networkId");
  const Json* request = Member(params, "request");
  const std::string url = request != nullptr ? TextOf(*request, "url") : std::string();
  // Without a network id there is no exchange to match a decision against, so the request goes on
  // unchanged at once.
  if (networkId.empty()) {
    ContinueUnchanged(fetchId);
    return;
  }
  std::optional<PausedRequest> stale;
  std::optional<std::pair<PausedRequest, Decision>> matched;
  {
    std::lock_guard lock(lock_);
    // The exchange is created here if the Network events have not arrived yet. The decision can
    // then join it later.
    Exchange& exchange = exchanges_[networkId];
    // A newer pause for the same network id replaces the older one, and the older one is continued
    // unchanged so it does not stay paused.
    stale = std::move(exchange.paused);
    exchange.paused = PausedRequest{fetchId, url};
    matched = TakeMatchedDecision(exchange);
  }
  if (stale) ContinueUnchanged(stale->fetchId);
  if (matched) Resolve(matched->first, matched->second);
}

std::optional<std::pair<NetworkAdapter::PausedRequest, NetworkAdapter::Decision>> NetworkAdapter::TakeMatchedDecision(
    Exchange& exchange) {
  // A match needs both halves for the same hop URL. A decision for /a is not applied to a pause
  // for its redirect /b.
  if (!exchange.paused || !exchange.decision || exchange.paused->url != exchange.decision->url) return std::nullopt;
  auto matched = std::make_pair(std::move(*exchange.paused), std::move(*exchange.decision));
  exchange.paused.reset();
  exchange.decision.reset();
  return matched;
}

void NetworkAdapter::Resolve(const PausedRequest& paused, const Decision& decision) {
  if (decision.blocked) {
    Send("Fetch.failRequest", {{"requestId", paused.fetchId}, {"errorReason", "BlockedByClient"}});
    return;
  }
  Json params = {{"requestId", paused.fetchId}};
  // An empty newUrl leaves the URL as it is.
  if (!decision.newUrl.empty()) params["url"] = decision.newUrl;
  if (decision.headers) params["headers"] = HeaderEntries(*decision.headers);
  // Without a session there is nobody to send to, and the request stays paused.
  if (session_ == nullptr) return;
  // A change the browser refuses must not leave the request paused for ever.
  session_->SendCommand(
      "Fetch.continueRequest", std::move(params),
      [this, fetchId = paused.fetchId](const Json&, const std::string& error) {
        // A success needs nothing more; only a refusal is handled, by continuing the request with
        // no changes.
        if (error.empty()) return;
        platform::Log("[Veltrane] - The browser refused the changes to a request (%s); it goes out unchanged\n",
                      error.c_str());
        ContinueUnchanged(fetchId);
      },
      pageSessionId_);
}

void NetworkAdapter::ContinueUnchanged(const std::string& fetchId) {
  Send("Fetch.continueRequest", {{"requestId", fetchId}});
}

}  // namespace browser
