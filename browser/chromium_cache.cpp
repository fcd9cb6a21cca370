/*
 * Keeps an index of the responses the browser stored, plus a map from URL to the request lines its
 * next request must carry, both guarded by one mutex. Clearing, deleting and expiring change the
 * index, record the affected URLs in the pending map, save the index and then call the registered
 * handler outside the lock. Responses and cache hits reported by the network adapter only update
 * the index and mark it dirty; a later save or the destructor writes it. An index that failed to
 * load is never written back until ClearAllButCookies empties it.
 */
#include "browser/chromium_cache.h"

#include <chrono>
#include <filesystem>

#include "platform/log.h"

namespace browser {

ChromiumCache::ChromiumCache(DevToolsPipeSession& session, std::function<std::string()> pageSessionId,
                             const std::string& profileFolder)
    : session_(session),
      pageSessionId_(std::move(pageSessionId)),
      index_((std::filesystem::path(profileFolder) / kCacheIndexFileName).string()) {
  // A false indexRead_ keeps SaveIndexLocked from overwriting the unreadable file, and makes
  // DeleteEntriesExpiringBefore fall back to clearing everything.
  indexRead_ = index_.Load();
  if (!indexRead_) platform::Log("[Veltrane] - The cache index in %s could not be read\n", profileFolder.c_str());
}

ChromiumCache::~ChromiumCache() {
  std::lock_guard lock(mutex_);
  // Responses and cache hits only mark the index dirty, so this is where they reach the file if no
  // later save happened.
  if (indexDirty_) SaveIndexLocked();
}

void ChromiumCache::ClearBrowserCache() {
  Json result;
  std::string error;
  // The page session id is read from the callback at the moment of the call, with a ten-second
  // bound.
  if (session_.Call("Network.clearBrowserCache", {}, result, error, std::chrono::seconds(10), pageSessionId_())) {
    return;
  }
  if (error == "reader thread") {
    // A measurement started by a browser event: the command cannot be waited for here,
    // so it goes out in order behind what the browser already does.
    session_.SendCommand(
        "Network.clearBrowserCache", {},
        [](const Json&, const std::string& failure) {
          if (!failure.empty()) platform::Log("[Veltrane] - Clearing the browser cache failed: %s\n", failure.c_str());
        },
        pageSessionId_());
    return;
  }
  // Any other failure is only logged; callers still clear the index.
  platform::Log("[Veltrane] - Clearing the browser cache failed: %s\n", error.c_str());
}

void ChromiumCache::ClearAllButCookies() {
  ClearBrowserCache();
  bool hadPending = false;
  {
    std::lock_guard lock(mutex_);
    index_.Clear();
    // An unreadable index file is replaced now that nothing is cached.
    indexRead_ = true;
    // The handler runs only when URLs actually left the pending map, not on every clear.
    hadPending = !pending_.empty();
    pending_.clear();
    SaveIndexLocked();
  }
  // This runs after the lock is released because Changed takes the same non-recursive mutex.
  if (hadPending) Changed();
}

void ChromiumCache::DeleteEntriesExpiringBefore(int64_t wallSeconds) {
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    known = indexRead_;
    if (known) {
      std::vector<std::string> deleted = index_.DeleteEntriesExpiringBefore(wallSeconds);
      // Deleted entries get the bypass lines, so their next request is fetched anew; a URL already
      // pending revalidation is overwritten with bypass.
      for (const std::string& url : deleted) pending_[url] = kBypassLines;
      // Returning here, still inside the lock, skips both the save and the handler when nothing
      // was deleted.
      if (deleted.empty()) return;
      SaveIndexLocked();
    }
  }
  if (!known) {
    // Without an index nothing tells which entries expire soon: every entry goes.
    ClearAllButCookies();
    return;
  }
  Changed();
}

void ChromiumCache::ExpireEntries(uint32_t withinTenths) {
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  {
    std::lock_guard lock(mutex_);
    std::vector<std::string> expired = index_.ExpireEntries(nowMs, withinTenths);
    // With max-age=0 the browser validates its copy rather than discarding it.
    for (const std::string& url : expired) pending_[url] = kRevalidateLines;
    if (expired.empty()) return;
    SaveIndexLocked();
  }
  Changed();
}

void ChromiumCache::ResponseFetched(const std::string& url, std::string_view headers, int64_t responseTimeMs) {
  std::lock_guard lock(mutex_);
  index_.RecordResponse(url, headers, responseTimeMs);
  // The browser holds a fresh copy now (or none): the entry is what the headers say.
  pending_.erase(url);
  indexDirty_ = true;
}

void ChromiumCache::ServedFromCache(const std::string& url, int64_t whenMs) {
  std::lock_guard lock(mutex_);
  index_.RecordAccess(url, whenMs);
  indexDirty_ = true;
}

// This copies under the lock; the URLs come out in the map's order, sorted by URL.
std::vector<std::string> ChromiumCache::PendingUrls() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> urls;
  urls.reserve(pending_.size());
  for (const auto& [url, lines] : pending_) urls.push_back(url);
  return urls;
}

std::string ChromiumCache::PendingRequestHeaders(const std::string& url) {
  std::lock_guard lock(mutex_);
  auto found = pending_.find(url);
  // An empty string means the URL's request needs no extra lines.
  return found == pending_.end() ? std::string() : found->second;
}

void ChromiumCache::OnPendingRequestsChanged(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  pendingChanged_ = std::move(handler);
}

void ChromiumCache::Changed() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    handler = pendingChanged_;
  }
  // The handler is copied under the lock and called without it, so it may call PendingUrls or
  // PendingRequestHeaders itself.
  if (handler) handler();
}

void ChromiumCache::SaveIndexLocked() {
  // The dirty flag is cleared even when the save is skipped or fails.
  indexDirty_ = false;
  if (!indexRead_) return;  // never overwrite an index we could not read
  if (!index_.Save()) platform::Log("[Veltrane] - The cache index could not be saved\n");
}

}  // namespace browser
