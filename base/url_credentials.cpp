#include "base/url_credentials.h"

#include <algorithm>

namespace base {
namespace {

// Where the authority that starts at `from` ends: at the path, query or fragment of a URL
// alone, and in a text also where the URL itself ends.
size_t AuthorityEnd(std::string_view text, size_t from, std::string_view stops) {
  return std::min(text.find_first_of(stops, from), text.size());
}

// Appends `text` from `from` with the user information of the URL whose "://" is at
// `separator` left out; returns where the copied part ended.
size_t AppendWithoutUserInfo(std::string_view text, size_t separator, std::string_view stops, std::string& out) {
  const size_t authority = separator + 3;
  const size_t end = AuthorityEnd(text, authority, stops);
  const size_t at = text.substr(0, end).rfind('@');
  out += text.substr(0, authority);
  return at == std::string_view::npos || at < authority ? authority : at + 1;
}

}  // namespace

std::string UrlWithoutCredentials(std::string_view url) {
  const size_t separator = url.find("://");
  if (separator == std::string_view::npos) return std::string(url);
  std::string out;
  const size_t rest = AppendWithoutUserInfo(url, separator, "/?#", out);
  return out + std::string(url.substr(rest));
}

std::string TextWithoutUrlCredentials(std::string_view text) {
  // Quotes, brackets and white space end a URL written into a text.
  static constexpr std::string_view kUrlEnd = "/?#\"'<>()[]{}\\ \t\r\n";
  std::string out;
  size_t copied = 0;
  for (size_t separator = text.find("://"); separator != std::string_view::npos; separator = text.find("://", copied)) {
    const std::string_view rest = text.substr(copied);
    copied += AppendWithoutUserInfo(rest, separator - copied, kUrlEnd, out);
  }
  return out + std::string(text.substr(copied));
}

}  // namespace base
