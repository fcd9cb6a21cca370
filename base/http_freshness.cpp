#include "base/http_freshness.h"

#include <algorithm>

#include "base/header_text.h"
#include "base/http_date.h"
#include "base/integer_text.h"

namespace base {
namespace {

// Delta-seconds beyond this are taken as this (RFC 9111, 1.2.2).
constexpr int64_t kLargestDeltaSeconds = int64_t{1} << 31;

// The argument of the first `directive` in the Cache-Control text; nothing when it has
// none.
std::optional<std::string_view> DirectiveArgument(std::string_view cacheControl, std::string_view directive) {
  std::optional<std::string_view> found;
  ForEachToken(cacheControl, ",", [&](std::string_view item) {
    if (found) return;
    const size_t equals = item.find('=');
    if (!EqualsIgnoringCase(TrimSpace(item.substr(0, equals)), directive)) return;
    found = equals == std::string_view::npos ? std::string_view()
                                             : TrimCharacters(TrimSpace(item.substr(equals + 1)), "\"");
  });
  return found;
}

}  // namespace

bool HasCacheDirective(std::string_view cacheControl, std::string_view directive) {
  return DirectiveArgument(cacheControl, directive).has_value();
}

std::optional<int64_t> FreshnessLifetime(const CachingHeaders& headers, std::optional<int64_t> receivedSeconds) {
  if (HasCacheDirective(headers.cacheControl, "no-store") || HasCacheDirective(headers.cacheControl, "no-cache")) {
    return 0;
  }
  if (const auto maxAge = DirectiveArgument(headers.cacheControl, "max-age")) {
    const auto seconds = ParseLeadingInteger(*maxAge);
    const bool whole = seconds && seconds->length == maxAge->size() && (*maxAge)[0] != '+' && (*maxAge)[0] != '-';
    return whole ? std::min(seconds->value, kLargestDeltaSeconds) : 0;
  }
  if (!headers.expires) return std::nullopt;
  const std::optional<int64_t> expires = ParseHttpDate(TrimSpace(*headers.expires));
  if (!expires) return 0;  // "0", "-1": already expired
  std::optional<int64_t> date = headers.date ? ParseHttpDate(TrimSpace(*headers.date)) : std::nullopt;
  if (!date) date = receivedSeconds;
  if (!date) return std::nullopt;
  return *expires - *date;
}

}  // namespace base
