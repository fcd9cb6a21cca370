#include "browser/main_document.h"

#include "browser/protocol_fields.h"

namespace browser {

void MainDocument::SetMainFrame(const std::string& frameId, const std::string& url) {
  std::lock_guard lock(mutex_);
  mainFrameId_ = frameId;
  mainFrameUrl_ = url;
}

std::string MainDocument::MainFrameId() const {
  std::lock_guard lock(mutex_);
  return mainFrameId_;
}

std::string MainDocument::MainFrameUrl() const {
  std::lock_guard lock(mutex_);
  return mainFrameUrl_;
}

MainDocument::Request MainDocument::Decide(const Json& params) {
  const std::string requestId = TextOf(params, "requestId");
  const std::string frameId = TextOf(params, "frameId");
  std::lock_guard lock(mutex_);
  // A document request that starts its own loader in the main frame (the first one seen
  // names the main frame when the tree was not read).
  const bool mainDocument = TextOf(params, "type") == "Document" && !requestId.empty() &&
                            requestId == TextOf(params, "loaderId") &&
                            (mainFrameId_.empty() || frameId == mainFrameId_);
  if (!mainDocument) return Request::kOther;
  if (mainFrameId_.empty()) mainFrameId_ = frameId;
  const Json* request = Member(params, "request");
  mainRequestUrl_ = request != nullptr ? TextOf(*request, "url") : std::string();
  // A redirect continues the same navigation.
  if (Member(params, "redirectResponse") != nullptr && requestId == mainRequestId_) return Request::kRedirect;
  mainRequestId_ = requestId;
  return Request::kNewDocument;
}

std::optional<std::string> MainDocument::MainRequestUrl(const std::string& requestId) const {
  std::lock_guard lock(mutex_);
  if (requestId.empty() || requestId != mainRequestId_) return std::nullopt;
  return mainRequestUrl_;
}

}  // namespace browser
