// The adapter's body fetching: the bodies the tracker keeps are asked of the browser once
// their requests ended, or once the page loaded while a measured page is loading.
#include <exception>
#include <string>
#include <vector>

#include "base/base64.h"
#include "browser/network_adapter.h"
#include "browser/protocol_fields.h"
#include "platform/log.h"

namespace browser {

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
            if (FlagOf(result, "base64Encoded")) body = base::Base64Decode(body).value_or(std::string());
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
