#include "browser/cache_index.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/header_text.h"
#include "base/http_date.h"
#include "base/url_credentials.h"
#include "platform/files.h"

namespace browser {
namespace {

constexpr std::string_view kFileHeader = "loadprobe cache index 1";
constexpr mode_t kIndexFileMode = 0600;
// Without an expiry time the usual heuristic gives a tenth of the time since last change.
constexpr int64_t kHeuristicFraction = 10;
constexpr int64_t kCenturySeconds = 100LL * 365 * 24 * 3600;

std::optional<int64_t> ParseNumber(std::string_view text) {
  int64_t number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// A URL becomes one field of a line.
bool FitsOnALine(const std::string& url) { return !url.empty() && url.find_first_of("\t\r\n") == std::string::npos; }

}  // namespace

std::optional<int64_t> ComputeExpiry(std::string_view headers, int64_t responseTimeMs) {
  std::optional<int64_t> maxAge, date, expires, age, lastModified;
  bool noStore = false;
  bool noCache = false;
  bool invalidExpires = false;
  ForEachHeaderLine(headers, [&](std::string_view name, std::string_view value) {
    if (EqualsIgnoringCase(name, "Cache-Control")) {
      ForEachToken(value, ",", [&](std::string_view directive) {
        std::string lower = AsciiLower(TrimSpace(directive));
        if (lower == "no-store") {
          noStore = true;
        } else if (lower == "no-cache") {
          noCache = true;
        } else if (lower.rfind("max-age=", 0) == 0 && !maxAge) {
          maxAge = ParseNumber(std::string_view(lower).substr(8));
        }
      });
    } else if (EqualsIgnoringCase(name, "Date")) {
      date = base::ParseHttpDate(value);
    } else if (EqualsIgnoringCase(name, "Expires")) {
      expires = base::ParseHttpDate(value);
      invalidExpires = !expires;
    } else if (EqualsIgnoringCase(name, "Age")) {
      age = ParseNumber(value);
    } else if (EqualsIgnoringCase(name, "Last-Modified")) {
      lastModified = base::ParseHttpDate(value);
    }
  });
  if (noStore) return std::nullopt;

  const int64_t responseSeconds = responseTimeMs / 1000;
  const int64_t dateSeconds = date.value_or(responseSeconds);
  int64_t freshness = 0;
  if (noCache || invalidExpires) {
    freshness = 0;
  } else if (maxAge) {
    freshness = std::max<int64_t>(0, *maxAge);
  } else if (expires) {
    freshness = *expires - dateSeconds;
  } else if (lastModified && *lastModified < dateSeconds) {
    freshness = (dateSeconds - *lastModified) / kHeuristicFraction;
  }
  const int64_t apparentAge = std::max<int64_t>(0, responseSeconds - dateSeconds);
  const int64_t currentAge = std::max(apparentAge, std::max<int64_t>(0, age.value_or(0)));
  // Header numbers may be as large as they like; a century is forever to a cache and
  // keeps the sum in range.
  return responseTimeMs + (std::min(freshness, kCenturySeconds) - std::min(currentAge, kCenturySeconds)) * 1000;
}

bool CacheIndex::Load() {
  bool missing = false;
  std::optional<std::string> text = platform::ReadWholeFile(path_, &missing);
  entries_.clear();
  if (!text) return missing;
  bool first = true;
  bool ours = false;
  ForEachLine(*text, [&](std::string_view line) {
    if (std::exchange(first, false)) {
      ours = line == kFileHeader;
      return;
    }
    if (!ours) return;
    std::string_view fields[4];
    for (size_t i = 0; i < 3; ++i) {
      size_t tab = line.find('\t');
      if (tab == std::string_view::npos) return;
      fields[i] = line.substr(0, tab);
      line.remove_prefix(tab + 1);
    }
    fields[3] = line;
    auto response = ParseNumber(fields[0]);
    auto expiry = ParseNumber(fields[1]);
    auto access = ParseNumber(fields[2]);
    std::string url(fields[3]);
    if (!response || !expiry || !access || !FitsOnALine(url)) return;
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
  if (!expiry || !FitsOnALine(url)) {
    entries_.erase(url);
    return;
  }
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
    if (item.second.expiryMs / 1000 >= wallSeconds) return false;
    deleted.push_back(item.first);
    return true;
  });
  return deleted;
}

const CachedResponse* CacheIndex::Find(const std::string& url) const {
  auto found = entries_.find(url);
  return found == entries_.end() ? nullptr : &found->second;
}

}  // namespace browser
