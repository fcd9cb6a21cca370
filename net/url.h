#pragma once
// The one way a URL is split into its pieces ("scheme://user@host:port/path?query#frag").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace net {

struct UrlParts {
  std::string scheme;    // as written, without "://"
  std::string userInfo;  // "user:password", without its '@'; empty when none
  std::string host;      // an IPv6 address without its brackets
  std::string port;      // the digits as written; empty when none
  std::string path;      // from the first '/'; empty when none
  std::string extra;     // query and fragment, with their '?' or '#'

  // "host[:port]" as the URL gives it (an IPv6 address in brackets).
  std::string Authority() const;
  // What a request line asks for: the path ("/" when none) with query and fragment.
  std::string Object() const;
};

// Nullopt without a "scheme://" prefix.
std::optional<UrlParts> SplitUrl(std::string_view url);

// The host of a URL; empty when it has none.
std::string HostOfUrl(std::string_view url);

// Why a URL cannot be measured, as the browser's navigation would fail it.
enum class UrlProblem {
  kNone,
  kUnsupportedScheme,  // not http or https
  kMalformed,          // no host, a bad port, spaces or control characters
};
UrlProblem MeasurableUrlProblem(std::string_view url);

}  // namespace net
