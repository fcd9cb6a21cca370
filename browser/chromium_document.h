#pragma once
// The page's document as the engine searches it and acts on it: elements of every frame,
// found by an element spec in a world of our own in each frame (page scripts can neither
// see nor change it), held as the protocol's remote objects.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "browser/devtools_pipe_session.h"
#include "browser/file_chooser.h"

namespace browser {

// Our world in each frame of the page, made once per document and kept until it fails
// (a new document in the frame has none yet). Shared by every document object of a page.
class FrameWorlds {
 public:
  std::optional<int64_t> Find(const std::string& frameId);
  void Keep(const std::string& frameId, int64_t contextId);
  void Forget(const std::string& frameId, int64_t contextId);

 private:
  std::mutex mutex_;
  std::map<std::string, int64_t> contexts_;  // guarded by mutex_
};

class ChromiumDocument : public IDomDocument {
 public:
  ChromiumDocument(DevToolsPipeSession& session, std::string pageSession, std::shared_ptr<FrameWorlds> worlds,
                   std::shared_ptr<FileChooser> fileChooser)
      : session_(session),
        pageSession_(std::move(pageSession)),
        worlds_(std::move(worlds)),
        fileChooser_(std::move(fileChooser)) {}

  std::shared_ptr<IDomElement> FindElement(const ElementQuery& query) override;
  std::vector<std::string> EvaluateInEveryFrame(const std::string& expression) override;
  std::optional<std::string> Evaluate(const std::string& expression) override;
  std::shared_ptr<IDomElement> ActiveElement() override;
  void ExecuteScript(const std::string& code) override;

 private:
  // Evaluates `expression` in our world of each frame in turn (the main frame first, then
  // depth first) until `take` returns true for a frame's result, all within kDomTimeout.
  // `mainFrameOnly` stops after the main frame; `byValue` asks for values, else for
  // remote objects.
  void EvaluateInFrames(const std::string& expression, bool mainFrameOnly, bool byValue,
                        const std::function<bool(const Json& result)>& take);
  // The remote object a result names, as an element; null when it names none.
  std::shared_ptr<IDomElement> ElementOf(const Json& result);

  DevToolsPipeSession& session_;
  std::string pageSession_;
  std::shared_ptr<FrameWorlds> worlds_;
  std::shared_ptr<FileChooser> fileChooser_;
};

}  // namespace browser
