/*
 * Maps DevTools network error texts to WinInet-style result codes through one fixed table searched
 * in order. Several texts share a code, and a text with no entry falls back to 12001.
 */
#include "browser/error_codes.h"

#include <array>
#include <utility>

namespace browser {
namespace {

// One table for every place that reports a network failure.
constexpr std::array<std::pair<std::string_view, int32_t>, 27> kNetErrors{{
    {"net::ERR_NAME_NOT_RESOLVED", kNameNotResolved},
    {"net::ERR_NAME_RESOLUTION_FAILED", kNameNotResolved},
    {"net::ERR_ADDRESS_UNREACHABLE", kCannotConnect},
    {"net::ERR_CONNECTION_REFUSED", kCannotConnect},
    {"net::ERR_CONNECTION_FAILED", kCannotConnect},
    {"net::ERR_ADDRESS_INVALID", kCannotConnect},
    {"net::ERR_INTERNET_DISCONNECTED", kCannotConnect},
    {"net::ERR_CONNECTION_ABORTED", kConnectionAborted},
    {"net::ERR_ABORTED", kConnectionAborted},
    {"net::ERR_CONNECTION_CLOSED", kConnectionAborted},
    {"net::ERR_EMPTY_RESPONSE", kConnectionAborted},
    {"net::ERR_CONNECTION_RESET", kConnectionReset},
    {"net::ERR_TIMED_OUT", kTimedOut},
    {"net::ERR_CONNECTION_TIMED_OUT", kTimedOut},
    {"net::ERR_CERT_COMMON_NAME_INVALID", kInvalidCertificate},
    {"net::ERR_CERT_DATE_INVALID", kInvalidCertificate},
    {"net::ERR_CERT_AUTHORITY_INVALID", kInvalidCertificate},
    {"net::ERR_CERT_INVALID", kInvalidCertificate},
    {"net::ERR_CERT_REVOKED", kInvalidCertificate},
    {"net::ERR_SSL_PROTOCOL_ERROR", 12157},
    {"net::ERR_SSL_VERSION_OR_CIPHER_MISMATCH", 12157},
    {"net::ERR_TOO_MANY_REDIRECTS", 12156},
    {"net::ERR_INVALID_RESPONSE", 12152},
    {"net::ERR_RESPONSE_HEADERS_TRUNCATED", 12152},
    {"net::ERR_INVALID_URL", 12005},
    {"net::ERR_UNKNOWN_URL_SCHEME", 12006},
    {"net::ERR_BLOCKED_BY_CLIENT", 12030},
}};

}  // namespace

int32_t ErrorCodeForNetError(std::string_view errorText) {
  // A linear scan with an exact, case-sensitive match: "net::ERR_CONNECTION_TIMED_OUT" yields
  // kTimedOut (12002), while "net::err_timed_out" finds no entry. "net::ERR_BLOCKED_BY_CLIENT"
  // gives 12030, the same code as kConnectionAborted.
  for (const auto& [text, code] : kNetErrors) {
    if (text == errorText) return code;
  }
  return 12001;
}

}  // namespace browser
