#include "browser/cookie_text.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "base/header_text.h"
#include "base/http_date.h"

namespace browser {
namespace {

bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; });
}

// "name=value" trimmed either side of the first '='; the value may be missing.
void SplitPair(std::string_view pair, std::string_view& name, std::string_view& value, bool& hasEquals) {
  const size_t equals = pair.find('=');
  hasEquals = equals != std::string_view::npos;
  name = TrimSpace(pair.substr(0, equals));
  value = hasEquals ? TrimSpace(pair.substr(equals + 1)) : std::string_view();
}

std::optional<int64_t> ParseMaxAge(std::string_view text) {
  int64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error == std::errc::result_out_of_range) return text.starts_with('-') ? -1 : std::numeric_limits<int32_t>::max();
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Held to the same bound as a number too long to read, so adding it to now stays in range.
  return std::min<int64_t>(seconds, std::numeric_limits<int32_t>::max());
}

}  // namespace

std::optional<CookieFields> ParseCookieText(std::string_view text, int64_t nowSeconds) {
  if (HasControlCharacter(text)) return std::nullopt;
  CookieFields cookie;
  std::optional<int64_t> maxAge;
  bool first = true;
  bool valid = true;
  ForEachPiece(text, ';', [&](std::string_view piece) {
    std::string_view name, value;
    bool hasEquals = false;
    SplitPair(piece, name, value, hasEquals);
    if (std::exchange(first, false)) {
      valid = hasEquals && !name.empty();
      cookie.name = name;
      cookie.value = value;
      return;
    }
    if (EqualsIgnoringCase(name, "Domain")) {
      // A leading dot is an old way of saying the same domain.
      if (value.starts_with('.')) value.remove_prefix(1);
      cookie.domain = value;
    } else if (EqualsIgnoringCase(name, "Path")) {
      if (value.starts_with('/')) cookie.path = value;
    } else if (EqualsIgnoringCase(name, "Expires")) {
      if (auto date = base::ParseHttpDate(value)) cookie.expires = *date;
    } else if (EqualsIgnoringCase(name, "Max-Age")) {
      if (auto seconds = ParseMaxAge(value)) maxAge = *seconds;
    } else if (EqualsIgnoringCase(name, "Secure")) {
      cookie.secure = true;
    } else if (EqualsIgnoringCase(name, "HttpOnly")) {
      cookie.httpOnly = true;
    } else if (EqualsIgnoringCase(name, "SameSite")) {
      for (const char* known : {"Strict", "Lax", "None"}) {
        if (EqualsIgnoringCase(value, known)) cookie.sameSite = known;
      }
    }
  });
  if (!valid) return std::nullopt;
  // A Max-Age of 0 or less removes the cookie: it expired long ago (0 would read as none).
  if (maxAge) cookie.expires = *maxAge > 0 ? nowSeconds + *maxAge : 1;
  return cookie;
}

}  // namespace browser
