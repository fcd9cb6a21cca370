#include "net/url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/header_text.h"

namespace net {

std::optional<UrlParts> SplitUrl(std::string_view url) {
  // A URL with no "://", or one that begins with it and so has an empty scheme, is not split at
  // all.
  const size_t separator = url.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = std::string(url.substr(0, separator));
  std::string_view rest = url.substr(separator + 3);
  const size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authorityEnd);
  // The last '@' ends the user info, so any earlier '@' stays in it: "a@b@h" gives the user info
  // "a@b" and the host "h".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userInfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view portText;
  // A bracketed host needs its ']'. A port is taken only from a ':' right after the ']', and any
  // other text there is dropped.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) portText = after.substr(1);
  } else {
    const size_t colon = authority.find(':');
    parts.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  parts.port = std::string(portText);
  rest.remove_prefix(authorityEnd);
  const size_t extraStart = std::min(rest.find_first_of("?#"), rest.size());
  parts.path = std::string(rest.substr(0, extraStart));
  parts.extra = std::string(rest.substr(extraStart));
  return parts;
}

std::string UrlParts::Authority() const {
  // Only an IPv6 address can hold a ':' in the host, so it gets its brackets back: host "::1" with
  // port "8080" gives "[::1]:8080".
  const std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? name : name + ":" + port;
}

std::string UrlParts::Object() const { return (path.empty() ? "/" : path) + extra; }

std::string HostOfUrl(std::string_view url) {
  const auto parts = SplitUrl(url);
  return parts ? parts->host : std::string();
}

namespace {

// Letters, digits, '+', '-' and '.', beginning with a letter.
bool IsSchemeName(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

UrlProblem MeasurableUrlProblem(std::string_view url) {
  const auto parts = SplitUrl(url);
  // A valid scheme name before the first ':' makes the URL unsupported rather than malformed. This
  // needs a ':' to be present at all, because without one substr keeps the whole text.
  if (!parts) {
    // "javascript:...", "data:...", "mailto:..." name a scheme of their own.
    return IsSchemeName(url.substr(0, url.find(':'))) && url.find(':') != std::string_view::npos
               ? UrlProblem::kUnsupportedScheme
               : UrlProblem::kMalformed;
  }
  if (!EqualsIgnoringCase(parts->scheme, "http") && !EqualsIgnoringCase(parts->scheme, "https")) {
    return UrlProblem::kUnsupportedScheme;
  }
  if (parts->host.empty()) return UrlProblem::kMalformed;
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; })) {
    return UrlProblem::kMalformed;
  }
  if (!parts->port.empty()) {
    uint32_t port = 0;
    const char* end = parts->port.data() + parts->port.size();
    const auto [stop, error] = std::from_chars(parts->port.data(), end, port);
    // The port must be all digits, fully parsed, and from 1 to 65535: "80a", "0" and "70000" are
    // all malformed.
    if (error != std::errc() || stop != end || port == 0 || port > 65535) return UrlProblem::kMalformed;
  }
  return UrlProblem::kNone;
}

}  // namespace net
