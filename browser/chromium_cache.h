#pragma once
// The browser's HTTP cache as the engine sees it, kept over the DevTools protocol.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "browser/browser.h"
#include "browser/cache_index.h"
#include "browser/devtools_pipe_session.h"
#include "browser/http_cache_observer.h"

namespace browser {

// The file of the cache index in the browser's profile folder.
inline constexpr char kCacheIndexFileName[] = "loadprobe-cache-index.txt";

// The browser's HTTP cache. Chromium offers no per-entry access over the protocol, so the
// cache keeps an index of the responses the browser stored (fed by the network adapter)
// and acts on entries through the browser's next request of their URL: an expired entry
// is revalidated, a deleted one fetched anew.
class ChromiumCache : public IBrowserCache, public IHttpCacheObserver {
 public:
  ChromiumCache(DevToolsPipeSession& session, std::function<std::string()> pageSessionId,
                const std::string& profileFolder);
  // Saves the index.
  ~ChromiumCache() override;
  ChromiumCache(const ChromiumCache&) = delete;
  ChromiumCache& operator=(const ChromiumCache&) = delete;

  void ClearAllButCookies() override;
  void DeleteEntriesExpiringBefore(int64_t wallSeconds) override;
  void ExpireEntries(uint32_t withinTenths) override;

  void ResponseFetched(const std::string& url, std::string_view headers, int64_t responseTimeMs) override;
  void ServedFromCache(const std::string& url, int64_t whenMs) override;
  std::vector<std::string> PendingUrls() override;
  std::string PendingRequestHeaders(const std::string& url) override;
  void OnPendingRequestsChanged(std::function<void()> handler) override;

  // Request lines that make Chromium's HTTP cache validate its copy, or bypass it.
  static constexpr char kRevalidateLines[] = "Cache-Control: max-age=0\r\n";
  static constexpr char kBypassLines[] = "Cache-Control: no-cache\r\nPragma: no-cache\r\n";

 private:
  void ClearBrowserCache();
  // Tells the watcher that the pending URLs changed (caller does not hold the lock).
  void Changed();
  void SaveIndexLocked();
  DevToolsPipeSession& session_;
  std::function<std::string()> pageSessionId_;

  std::mutex mutex_;  // guards what follows
  CacheIndex index_;
  bool indexRead_ = false;
  bool indexDirty_ = false;
  // URL -> what its next request tells the cache.
  std::map<std::string, std::string> pending_;
  std::function<void()> pendingChanged_;
};

}  // namespace browser
