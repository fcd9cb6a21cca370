/*
 * Keeps, per URL, when a cached response arrived, when it stops being fresh and when it was last
 * served, and stores that map as tab-separated lines under a fixed header. Load replaces the map
 * with the file's contents and Save rewrites the whole file. Between them, RecordResponse and
 * RecordAccess update entries, and ExpireEntries and DeleteEntriesExpiringBefore change or drop
 * entries and return the URLs they touched.
 */
#include "browser/cache_index.h"

#include <algorithm>
#include <utility>

#include "base/header_text.h"
#include "base/http_date.h"
#include "base/http_freshness.h"
#include "base/integer_text.h"
#include "base/url_credentials.h"
#include "platform/files.h"

namespace browser {
namespace {

// Load ignores every line of a file whose first line is not exactly this text.
constexpr std::string_view kFileHeader = "loadprobe cache index 1";
constexpr mode_t kIndexFileMode = 0600;
// Without an expiry time the usual heuristic gives a tenth of the time since last change.
constexpr int64_t kHeuristicFraction = 10;
// Freshness and age are each clamped to this, about 3.15e9 seconds, so the millisecond result
// stays far below the int64 limit.
constexpr int64_t kCenturySeconds = 100LL * 365 * 24 * 3600;

// A URL becomes one field of a line.
bool FitsOnALine(const std::string& url) { return !url.empty() && url.find_first_of("\t\r\n") == std::string::npos; }

}  // namespace

std::optional<int64_t> ComputeExpiry(std::string_view headers, int64_t responseTimeMs) {
  std::string cacheControl;
  std::optional<std::string_view> date, expires, age, lastModified;
  ForEachHeaderLine(headers, [&](std::string_view name, std::string_view value) {
    const auto first = [&](std::optional<std::string_view>& field) {
      if (!field) field = value;
    };
    // Repeated Cache-Control headers are joined with commas into one directive list; for the other
    // headers only the first occurrence counts.
    if (EqualsIgnoringCase(name, "Cache-Control")) {
      if (!cacheControl.empty()) cacheControl += ',';
      cacheControl += value;
    } else if (EqualsIgnoringCase(name, "Date")) {
      first(date);
    } else if (EqualsIgnoringCase(name, "Expires")) {
      first(expires);
    } else if (EqualsIgnoringCase(name, "Age")) {
      first(age);
    } else if (EqualsIgnoringCase(name, "Last-Modified")) {
      first(lastModified);
    }
  });
  if (base::HasCacheDirective(cacheControl, "no-store")) return std::nullopt;

  const int64_t responseSeconds = responseTimeMs / 1000;
  // With no parsable Date the arrival time stands in, which makes the apparent age zero.
  const int64_t dateSeconds = base::ParseHttpDate(date.value_or("")).value_or(responseSeconds);
  int64_t freshness = 0;
  if (const auto lifetime = base::FreshnessLifetime({cacheControl, expires, date}, responseSeconds)) {
    freshness = *lifetime;
  } else if (const auto modified = base::ParseHttpDate(lastModified.value_or(""));
             modified && *modified < dateSeconds) {
    // Example: Last-Modified 1000 s before Date gives 100 s of freshness; a Last-Modified at or
    // after Date gives none.
    freshness = (dateSeconds - *modified) / kHeuristicFraction;
  }
  const int64_t apparentAge = std::max<int64_t>(0, responseSeconds - dateSeconds);
  const auto ageSeconds = base::ParseWholeInteger(TrimSpace(age.value_or("")));
  // Example: Date 2 s before arrival, no Age header, max-age 60 gives a current age of 2 and an
  // expiry 58000 ms after arrival; an age above the freshness yields an expiry earlier than
  // arrival.
  const int64_t currentAge = std::max(apparentAge, std::max<int64_t>(0, ageSeconds.value_or(0)));
  // Header numbers may be as large as they like; a century is forever to a cache and
  // keeps the sum in range.
  return responseTimeMs + (std::min(freshness, kCenturySeconds) - std::min(currentAge, kCenturySeconds)) * 1000;
}

bool CacheIndex::Load() {
  bool missing = false;
  std::optional<std::string> text = platform::ReadWholeFile(path_, &missing);
  // The map is cleared before the read, so a failed read leaves the index empty whichever value is
  // returned.
  entries_.clear();
  if (!text) return missing;
  bool first = true;
  bool ours = false;
  ForEachLine(*text, [&](std::string_view line) {
    // The first line only decides whether the rest is read; a file with another header loads as
    // empty and still returns true.
    if (std::exchange(first, false)) {
      ours = line == kFileHeader;
      return;
    }
    if (!ours) return;
    std::string_view fields[4];
    // Splits at the first three tabs into response, expiry and last-access times, leaving the URL
    // as the remainder; a line with fewer tabs is skipped.
    for (size_t i = 0; i < 3; ++i) {
      size_t tab = line.find('\t');
      if (tab == std::string_view::npos) return;
      fields[i] = line.substr(0, tab);
      line.remove_prefix(tab + 1);
    }
    fields[3] = line;
    auto response = base::ParseWholeInteger(fields[0]);
    auto expiry = base::ParseWholeInteger(fields[1]);
    auto access = base::ParseWholeInteger(fields[2]);
    std::string url(fields[3]);
    if (!response || !expiry || !access || !FitsOnALine(url)) return;
    // A URL listed twice keeps its last line.
    entries_[url] = CachedResponse{url, *response, *expiry, *access};
  });
  return true;
}

bool CacheIndex::Save() const {
  std::string text(kFileHeader);
  text += '\n';
  for (const auto& [url, entry] : entries_) {
    text += std::to_string(entry.responseTimeMs) + '\t' + std::to_string(entry.expiryMs) + '\t' +
            std::to_string(entry.lastAccessMs) + '\t' + base::UrlWithoutCredentials(url) + '\n';
  }
  return platform::ReplaceFileAtomically(path_, text, kIndexFileMode);
}

void CacheIndex::RecordResponse(const std::string& url, std::string_view headers, int64_t responseTimeMs) {
  std::optional<int64_t> expiry = ComputeExpiry(headers, responseTimeMs);
  // A no-store response, or a URL holding a tab or line break, also drops any entry recorded
  // earlier for that URL.
  if (!expiry || !FitsOnALine(url)) {
    entries_.erase(url);
    return;
  }
  // Last access starts at the arrival time, so ExpireEntries has a time to move expiry back to
  // even for a URL never served from the cache.
  entries_[url] = CachedResponse{url, responseTimeMs, *expiry, responseTimeMs};
}

void CacheIndex::RecordAccess(const std::string& url, int64_t whenMs) {
  if (auto found = entries_.find(url); found != entries_.end()) found->second.lastAccessMs = whenMs;
}

std::vector<std::string> CacheIndex::ExpireEntries(int64_t nowMs, uint32_t withinTenths) {
  std::vector<std::string> expired;
  for (auto& [url, entry] : entries_) {
    bool expire = withinTenths == 0 ||
                  (entry.expiryMs > nowMs && entry.expiryMs / 100 - nowMs / 100 <= static_cast<int64_t>(withinTenths));
    if (!expire) continue;
    entry.expiryMs = entry.lastAccessMs;
    expired.push_back(url);
  }
  return expired;
}

std::vector<std::string> CacheIndex::DeleteEntriesExpiringBefore(int64_t wallSeconds) {
  std::vector<std::string> deleted;
  std::erase_if(entries_, [&](const auto& item) {
    // Compared in whole seconds after truncation: an expiry of 1999 ms counts as 1 s and is
    // deleted when wallSeconds is 2.
    if (item.second.expiryMs / 1000 >= wallSeconds) return false;
    deleted.push_back(item.first);
    return true;
  });
  return deleted;
}

const CachedResponse* CacheIndex::Find(const std::string& url) const {
  auto found = entries_.find(url);
  // The pointer stays valid until this entry is erased or the map is cleared or reloaded.
  return found == entries_.end() ? nullptr : &found->second;
}

}  // namespace browser
