#pragma once
// Our own index of the responses the browser keeps in its HTTP cache. The protocol cannot
// walk or edit the cache entry by entry, so the host records each stored response here
// (persisted in the profile folder, which lives from the first view to the repeat view)
// and asks the index which URLs to treat as expired (the browser must revalidate them)
// or as deleted (the browser must bypass its copy).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace browser {

struct CachedResponse {
  std::string url;
  // Milliseconds since 1970.
  int64_t responseTimeMs = 0;
  int64_t expiryMs = 0;
  int64_t lastAccessMs = 0;
};

// When a response stops being fresh, in milliseconds since 1970, from its header block
// ("Name: value" lines) and the time it arrived: Cache-Control max-age, else Expires
// minus Date, else a tenth of the time since Last-Modified, less the response's age
// (Age, or Date to arrival). Nothing for a response the browser does not store (no-store).
std::optional<int64_t> ComputeExpiry(std::string_view headers, int64_t responseTimeMs);

class CacheIndex {
 public:
  explicit CacheIndex(std::string path) : path_(std::move(path)) {}

  // Reads the index file; a missing file is an empty index. Malformed lines are skipped.
  // False when the file exists but cannot be read.
  bool Load();
  bool Save() const;

  // A response the browser stored (or, for no-store, did not store) for the URL.
  void RecordResponse(const std::string& url, std::string_view headers, int64_t responseTimeMs);
  // The browser served the URL from its cache.
  void RecordAccess(const std::string& url, int64_t whenMs);

  // Expires entries by moving their expiry back to their last access: every entry when
  // `withinTenths` is 0, else those still fresh whose expiry is at most that many tenths
  // of a second after `nowMs`. Returns their URLs.
  std::vector<std::string> ExpireEntries(int64_t nowMs, uint32_t withinTenths);
  // Removes the entries whose expiry, in whole seconds, is earlier than `wallSeconds` and
  // returns their URLs.
  std::vector<std::string> DeleteEntriesExpiringBefore(int64_t wallSeconds);
  void Clear() { entries_.clear(); }

  const CachedResponse* Find(const std::string& url) const;
  size_t size() const { return entries_.size(); }

 private:
  std::string path_;
  std::map<std::string, CachedResponse> entries_;
};

}  // namespace browser
