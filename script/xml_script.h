#pragma once
// The XML script layer: a test described as a start URL and a sequence of pages, each with
// the elements to type into or click before the next page loads. A runner thread wakes
// the user-interface thread for every step; each page is one measured step.
//
// Threads: the runner thread only waits, sleeps, reads whether steps remain and posts the
// step message; every step runs on the user-interface thread. `xmlSteps` is guarded by
// the engine lock, the wake-up event by its own.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/engine_object.h"

// One step of an XML script, from one element of the file. Texts are UTF-8.
struct XmlStep {
  enum class Kind { kClick = 0, kKeyDown = 1, kStartUrl = 2, kPage = 3, kOther = 4 };
  std::string tagName;
  std::string id;
  std::string type;  // kept, not used
  std::string innerText;
  std::string href;
  std::string title;
  std::string value;
  std::string url;       // of the start element
  std::string pageName;  // of a page element
  std::string name;      // of an action element
  std::string innerHtml;
  int32_t timeout = 0;  // of a page element; kept, not used
  Kind kind = Kind::kOther;
};

// The steps of an XML script's text: the root's first child element is the start (its
// "url"), each following sibling a page ("name", "timeout"), each child of a page an
// action whose "operator" (any case) is "click" or "keydown". Nothing when the text is
// not XML or has no start element.
std::optional<std::vector<XmlStep>> ParseXmlScript(std::string_view text);

// The message that asks the dialog to run the next XML step.
inline constexpr uint32_t kXmlStepMessage = 1033;

class CXmlScript : public CVeltraneBase {
 public:
  using CVeltraneBase::CVeltraneBase;
  ~CXmlScript() override;

  virtual void StartXmlStep() = 0;
  // The dialog is the user-interface thread's loop, which takes the message there.
  virtual void PostToDialog(uint32_t message) = 0;

  // Reads the script at `path` and starts its runner; false when it cannot be read or
  // holds no start element (nothing else then happens).
  bool LoadXmlScript(const std::string& path);
  // Runs the step at the front of `xmlSteps`; false when there was none, or a keydown step
  // found no element (the dialog then closes the program).
  bool ExecuteXmlStep();
  // The dialog's handling of kXmlStepMessage.
  void OnXmlStepMessage();
  // Wakes the runner: the page step it waits for has been saved.
  void SignalXmlStep();
  // Ends the runner; the concrete engine calls it before it goes.
  void StopXmlRunner();
  // A handed-over script (text or XML) runs for at most "Script Timeout" from now.
  void BoundWholeScript();

  // An XML script drives the test.
  bool xmlActive = false;
  // The steps still to run, the next at the front.
  std::deque<XmlStep> xmlSteps;
  // A page step waits for its page to be saved.
  bool xmlWaiting = false;

 private:
  void RunXmlRunner();
  // The element of an action step, by its attributes in the order given.
  std::shared_ptr<browser::IDomElement> FindXmlElement(const XmlStep& step, bool forKeyDown);
  void ResetXmlStepEvent();
  void RunNextXmlStepAtOnce();
  // An action step found no element: the script fails (88888) and nothing after it runs;
  // a step still open is saved with the failure.
  void EndXmlScriptOnMissingElement(const char* action);

  // The next keydown step clicks and focuses its element before it types (user-interface
  // thread only).
  bool keydownPhase = false;

  std::mutex xmlEventMutex;
  std::condition_variable xmlEventChanged;
  // Auto-reset, made signalled; guarded by xmlEventMutex, as is xmlRunnerStopping.
  bool xmlStepEvent = true;
  bool xmlRunnerStopping = false;
  std::thread xmlRunner;
};
