// The adapter's body fetching: the bodies the tracker keeps are asked of the browser once
// their requests ended, or once the page loaded while a measured page is loading.
#include <openssl/evp.h>

#include <climits>
#include <exception>
#include <string>
#include <vector>

#include "browser/network_adapter.h"
#include "browser/protocol_fields.h"
#include "platform/log.h"

namespace browser {
namespace {

bool DecodeBase64(const std::string& text, std::string& bytes) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return false;
  bytes.resize(text.size() + 3);
  EVP_ENCODE_CTX* context = EVP_ENCODE_CTX_new();
  if (context == nullptr) return false;
  EVP_DecodeInit(context);
  int decoded = 0;
  int last = 0;
  auto* out = reinterpret_cast<unsigned char*>(bytes.data());
  const bool ok = EVP_DecodeUpdate(context, out, &decoded, reinterpret_cast<const unsigned char*>(text.data()),
                                   static_cast<int>(text.size())) >= 0 &&
                  EVP_DecodeFinal(context, out + decoded, &last) == 1;
  EVP_ENCODE_CTX_free(context);
  bytes.resize(ok ? static_cast<size_t>(decoded + last) : 0);
  return ok;
}

}  // namespace

void NetworkAdapter::KeepAllBodies(bool all) {
  std::lock_guard lock(lock_);
  allBodiesWanted_ = all;
}


void NetworkAdapter::HoldBodiesUntilLoaded() {
  // Bodies still held stay so: a navigation within the measurement keeps its records.
  std::lock_guard lock(lock_);
  holdBodies_ = true;
}

void NetworkAdapter::PageLoaded() {
  {
    std::lock_guard lock(lock_);
    holdBodies_ = false;
  }
  DeliverHeldBodies();
}

bool NetworkAdapter::DeliverHeldBodies() {
  std::vector<HeldBody> held;
  {
    std::lock_guard lock(lock_);
    held.swap(heldBodies_);
  }
  for (const HeldBody& body : held) FetchBody(body.requestId, body.handle);
  std::lock_guard lock(lock_);
  return bodiesInFlight_ != 0;
}

void NetworkAdapter::FetchBody(const std::string& requestId, RequestHandle handle) {
  {
    std::lock_guard lock(lock_);
    ++bodiesInFlight_;
  }
  session_->SendCommand(
      "Network.getResponseBody", {{"requestId", requestId}},
      [this, handle](const Json& result, const std::string& error) {
        try {
          std::string body;
          if (error.empty()) {
            body = TextOf(result, "body");
            if (FlagOf(result, "base64Encoded")) {
              std::string bytes;
              body = DecodeBase64(body, bytes) ? std::move(bytes) : std::string();
            }
          }
          if (!body.empty()) tracker_.OnResponseBody(handle, body);
        } catch (const std::exception& failure) {
          platform::Log("[Veltrane] - response body dropped: %s\n", failure.what());
        }
        std::lock_guard lock(lock_);
        --bodiesInFlight_;
      },
      pageSessionId_);
}

}  // namespace browser
