#pragma once
// The page's document as the engine searches it: elements of every frame, found by an
// element spec in an isolated world of each frame.
#include <memory>
#include <string>

#include "browser/browser.h"
#include "browser/devtools_pipe_session.h"

namespace browser {

class ChromiumDocument : public IDomDocument {
 public:
  ChromiumDocument(DevToolsPipeSession& session, std::string pageSession)
      : session_(session), pageSession_(std::move(pageSession)) {}

  std::shared_ptr<IDomElement> FindElement(const ElementQuery& query) override;

 private:
  DevToolsPipeSession& session_;
  std::string pageSession_;
};

}  // namespace browser
