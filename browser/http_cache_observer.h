#pragma once
// The browser's HTTP cache as the network adapter sees it go by: responses the browser
// fetched (and stored, unless their headers forbid it) and answers it served from its copy.
// In return the adapter learns which URLs' next requests must tell the cache to revalidate
// or to bypass its copy, since the protocol cannot edit cache entries.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace browser {

class IHttpCacheObserver {
 public:
  virtual ~IHttpCacheObserver() = default;
  // A response that came over the network; `headers` are "Name: value" lines, the time is
  // milliseconds since 1970.
  virtual void ResponseFetched(const std::string& url, std::string_view headers, int64_t responseTimeMs) = 0;
  virtual void ServedFromCache(const std::string& url, int64_t whenMs) = 0;
  // The URLs whose next request must carry header lines for the cache, and those lines
  // ("Name: value\r\n"...; empty for any other URL).
  virtual std::vector<std::string> PendingUrls() = 0;
  virtual std::string PendingRequestHeaders(const std::string& url) = 0;
  // `handler` runs, on the changing thread, whenever a cache operation changed PendingUrls.
  virtual void OnPendingRequestsChanged(std::function<void()> handler) = 0;
};

}  // namespace browser
