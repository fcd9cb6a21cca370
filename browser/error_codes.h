#pragma once
// The browser's network errors in the codes the result files carry (the WinInet codes a
// controller already knows).
#include <cstdint>
#include <string_view>

namespace browser {

// The browser's failure of a request whose authentication challenge (401, 407) it had no
// credentials for; the challenge arrived as the request's response first.
inline constexpr std::string_view kUnansweredChallengeError = "net::ERR_INVALID_AUTH_CREDENTIALS";

// Maps a DevTools `errorText` ("net::ERR_NAME_NOT_RESOLVED") to its code; an error
// without an entry gives the generic 12001.
int32_t ErrorCodeForNetError(std::string_view errorText);

// The URL cannot be navigated to: malformed (no host, a bad port, unreadable), or of a
// scheme that is not measured.
inline constexpr int32_t kInvalidUrl = 12005;
inline constexpr int32_t kUnrecognizedScheme = 12006;
inline constexpr int32_t kNameNotResolved = 12007;
inline constexpr int32_t kTimedOut = 12002;
inline constexpr int32_t kCannotConnect = 12029;
inline constexpr int32_t kConnectionAborted = 12030;
inline constexpr int32_t kConnectionReset = 12031;
inline constexpr int32_t kInvalidCertificate = 12045;
// The navigation found nothing at the URL (a page that could not be fetched at all).
inline constexpr int32_t kResourceNotFound = static_cast<int32_t>(0x800C0005);

}  // namespace browser
