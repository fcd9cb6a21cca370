#pragma once
// The one way credentials written into a URL ("http://user:password@host/") are taken out
// of it, for every file and log line that holds a URL.
#include <string>
#include <string_view>

namespace base {

// The URL without its "user:password@" part; anything without "://" is left as it is.
std::string UrlWithoutCredentials(std::string_view url);
// The text with every URL in it, wherever it stands, without its "user:password@" part.
std::string TextWithoutUrlCredentials(std::string_view text);

}  // namespace base
