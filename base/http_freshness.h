#pragma once
// How long a response stays fresh in the browser's own (private) cache, by HTTP caching's
// rules (RFC 9111, 4.2.1). Every freshness figure the program reports or acts on comes
// from here, except the cache check's score, which keeps its own prescribed rule.
#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// The caching headers of one response as sent; nothing where a header is absent.
struct CachingHeaders {
  std::string_view cacheControl;  // every Cache-Control line, joined with ','
  std::optional<std::string_view> expires;
  std::optional<std::string_view> date;
};

// Whether the Cache-Control text holds the directive, with or without an argument (names
// compared without regard to case).
bool HasCacheDirective(std::string_view cacheControl, std::string_view directive);

// Seconds the response may be reused without asking the server: the first max-age (its
// value held to 2^31; one that is not a whole number is stale) over Expires (s-maxage is
// for shared caches only); Expires counts from Date, or from `receivedSeconds` when Date
// is missing or unreadable, and one that is not a date has already expired. no-cache and
// no-store give 0. Negative when Expires lies before Date. Nothing when the response names
// no lifetime (a cache may then guess one), or an Expires has no time to count from.
std::optional<int64_t> FreshnessLifetime(const CachingHeaders& headers, std::optional<int64_t> receivedSeconds);

}  // namespace base
