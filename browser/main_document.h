#pragma once
// Which request is the page's main document: the main frame's document request of each
// navigation, followed through its redirects. The one place that decides it; the browser
// host and the network adapter both ask it. Entered from the session's reader thread and
// from callers of the host; its own lock guards its state.
#include <mutex>
#include <optional>
#include <string>

#include "browser/devtools_session.h"

namespace browser {

class MainDocument {
 public:
  // What a Network.requestWillBeSent announces.
  enum class Request {
    kOther,        // not the main document
    kNewDocument,  // a new main document: a navigation of the main frame
    kRedirect,     // the main document, redirected
  };

  // The main frame as the frame tree or a committed navigation names it.
  void SetMainFrame(const std::string& frameId, const std::string& url);
  std::string MainFrameId() const;
  std::string MainFrameUrl() const;

  // Decides about the request a Network.requestWillBeSent announces. The same event
  // always gets the same answer, so each listener of the event may ask in any order.
  Request Decide(const Json& params);
  // The main document's current URL when `requestId` is its request.
  std::optional<std::string> MainRequestUrl(const std::string& requestId) const;

 private:
  mutable std::mutex mutex_;  // guards what follows
  std::string mainFrameId_;
  std::string mainFrameUrl_;
  std::string mainRequestId_;
  std::string mainRequestUrl_;
};

}  // namespace browser
