#pragma once
// Standard Base64 (RFC 4648, "+" and "/"), as OpenSSL reads and writes it.
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Padded with '=', without line breaks.
std::string Base64Encode(std::string_view bytes);
// Line breaks and padding are accepted; nothing when the text is not Base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace base
