#include "base/base64.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace base {

std::string Base64Encode(std::string_view bytes) {
  std::string text;
  // EVP_EncodeBlock takes an int length; a larger input goes in pieces of whole groups.
  constexpr size_t kPiece = 3 * (INT_MAX / 8);
  size_t at = 0;
  do {
    const std::string_view piece = bytes.substr(at, kPiece);
    const size_t written = text.size();
    text.resize(written + (piece.size() + 2) / 3 * 4 + 1);
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + written),
                        reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(piece.size()));
    text.resize(written + static_cast<size_t>(length));
    at += kPiece;
  } while (at < bytes.size());
  return text;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  // The streaming decoder, unlike EVP_DecodeBlock, knows how much padding took away.
  const std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> context(EVP_ENCODE_CTX_new(),
                                                                                &EVP_ENCODE_CTX_free);
  if (!context) return std::nullopt;
  EVP_DecodeInit(context.get());
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  auto* out = reinterpret_cast<unsigned char*>(bytes.data());
  int decoded = 0;
  int last = 0;
  if (EVP_DecodeUpdate(context.get(), out, &decoded, reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size())) < 0 ||
      EVP_DecodeFinal(context.get(), out + decoded, &last) != 1) {
    return std::nullopt;
  }
  bytes.resize(static_cast<size_t>(decoded + last));
  return bytes;
}

}  // namespace base
