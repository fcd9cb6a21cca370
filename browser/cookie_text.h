#pragma once
// A cookie as a script gives it ("name=value; Path=/; Expires=...; Secure"), taken apart
// the way a browser parses a Set-Cookie value, for the protocol's cookie store.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace browser {

struct CookieFields {
  std::string name;
  std::string value;
  std::string domain;              // empty: the URL's host only
  std::string path;                // empty: from the URL
  std::optional<int64_t> expires;  // seconds since 1970; none: a session cookie
  bool secure = false;
  bool httpOnly = false;
  std::string sameSite;  // "Strict", "Lax", "None" or empty
};

// Nothing when the text is no cookie: no "name=value" first, an empty name, or a control
// character anywhere. Unknown attributes and unreadable dates are ignored; Max-Age wins
// over Expires and counts from `nowSeconds`.
std::optional<CookieFields> ParseCookieText(std::string_view text, int64_t nowSeconds);

}  // namespace browser
