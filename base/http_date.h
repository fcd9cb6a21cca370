#pragma once
// HTTP dates (RFC 1123, RFC 850 and asctime forms) as seconds since 1970, UTC.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Nothing when the text is not a date; two-digit years below 70 are taken as 20xx.
std::optional<int64_t> ParseHttpDate(std::string_view text);
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(int64_t secondsSince1970);

}  // namespace base
