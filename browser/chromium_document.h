#pragma once
// The page's document as the engine searches it: elements of every frame, found by an
// element spec in an isolated world of each frame.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "browser/devtools_pipe_session.h"

namespace browser {

class ChromiumDocument : public IDomDocument {
 public:
  ChromiumDocument(DevToolsPipeSession& session, std::string pageSession)
      : session_(session), pageSession_(std::move(pageSession)) {}

  std::shared_ptr<IDomElement> FindElement(const ElementQuery& query) override;
  std::vector<std::string> EvaluateInEveryFrame(const std::string& expression) override;
  std::optional<std::string> Evaluate(const std::string& expression) override;

 private:
  // Evaluates `expression` in the isolated world of each frame in turn (the main frame
  // first, then depth first) until `take` returns true for a frame's value, all within
  // kDomTimeout. `mainFrameOnly` stops after the main frame.
  void EvaluateInFrames(const std::string& expression, bool mainFrameOnly,
                        const std::function<bool(const std::string& frameId, const Json& value)>& take);

  DevToolsPipeSession& session_;
  std::string pageSession_;
};

}  // namespace browser
