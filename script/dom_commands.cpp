// The commands of a text script that act on the page's elements, as a user would.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/header_text.h"
#include "platform/log.h"
#include "script/key_spec.h"
#include "script/script_engine.h"

namespace {

// How long a file chooser may take to open after its element is clicked.
constexpr std::chrono::milliseconds kFileChooserLimit{30000};
// Where the mouse commands press, in the window's client area.
constexpr int kMouseClientX = 100;
// Mouse events always carry this fixed client position, not the target element's position.
constexpr int kMouseClientY = 100;

// A page's own event name, without the "on" of its handler.
std::string EventTypeOfName(std::string_view name) {
  // Strips a leading "on" only when something follows it, so "onclick" gives "click" and a bare
  // "on" stays "on". The prefix test ignores case and the rest keeps its case, so "OnChange" gives
  // "Change".
  if (name.size() > 2 && EqualsIgnoringCase(name.substr(0, 2), "on")) name.remove_prefix(2);
  return std::string(name);
}

}  // namespace

// The engine lock is held only while the list is read. The result is the list's last entry, or
// nullptr when no browser is attached.
std::shared_ptr<browser::IBrowser> CScriptEngine::LastAttachedBrowser() const {
  EngineGuard lock(engineLock);
  return browsers.empty() ? nullptr : browsers.back().browser;
}

std::shared_ptr<browser::IDomElement> CScriptEngine::FindTargetElement(const std::string& target) {
  auto element = FindDomElement(target);
  if (!element) platform::Log("[Veltrane] - Element not found - '%s'\n", target.c_str());
  return element;
}

bool CScriptEngine::CommandSetContent(const ScriptStep& step, ElementContent content) {
  // The step is opened before the element is looked up and the result is ignored. Content commands
  // never set a wait, so a missing element still leaves the opened step in place.
  StartStep();
  auto element = FindTargetElement(step.target);
  if (!element) return false;
  switch (content) {
    case ElementContent::kValue: {
      // An input, else a text area; a select takes its value through selectValue.
      const std::string tag = element->TagName();
      return (tag == "input" || tag == "textarea") && element->SetProperty("value", step.value);
    }
    case ElementContent::kInnerText: return element->SetProperty("innerText", step.value);
    case ElementContent::kInnerHtml: return element->SetProperty("innerHTML", step.value);
    // Only a select element takes the value; any other tag returns false without writing anything.
    case ElementContent::kSelectedValue:
      return element->TagName() == "select" && element->SetProperty("value", step.value);
  }
  return false;
}

// wait first mirrors whether StartStep opened a step. It is cleared and the step discarded when
// the element is missing or Submit fails, so the caller never waits on a step that started no
// action.
bool CScriptEngine::CommandSubmitForm(const ScriptStep& step, bool& wait) {
  wait = StartStep();
  auto element = FindTargetElement(step.target);
  if (element && element->Submit()) return true;
  wait = false;
  DiscardOpenStep();
  return false;
}

bool CScriptEngine::CommandClick(const ScriptStep& step, bool andWait, bool& wait) {
  // The step is opened before the lookup. Only the AndWait form hands its result to the caller;
  // the plain form leaves wait as the caller set it.
  const bool opened = StartStep();
  if (andWait) wait = opened;
  bool clicked = false;
  if (auto element = FindTargetElement(step.target)) {
    // A disabled element is logged and not clicked, which counts as a failed click below.
    if (element->IsDisabled()) {
      platform::Log("[Veltrane] - Element is disabled\n");
    } else {
      clicked = element->Click();
    }
  }
  if (clicked) return true;
  // Also for a click that does not wait: the step it opened measures nothing.
  wait = false;
  DiscardOpenStep();
  return false;
}

// There is no result to return. With no attached browser or document the code is not run, and the
// opened step and wait are left as set.
void CScriptEngine::CommandExec(const ScriptStep& step, bool andWait, bool& wait) {
  const bool opened = StartStep();
  if (andWait) wait = opened;
  // Code read with loadFile runs as one line.
  std::string code = step.target;
  for (char& c : code) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  // Scripts run in the last attached browser's document, while navigate and setcookie use the
  // first browser.
  auto browser = LastAttachedBrowser();
  auto document = browser ? browser->Document() : nullptr;
  if (document) document->ExecuteScript(code);
}

bool CScriptEngine::CommandFireEvent(const ScriptStep& step, InputEvent input, bool andWait, bool& wait) {
  // The event is built before any step is opened, so an unusable key or an empty command name
  // fails with nothing to discard.
  browser::DomEvent event;
  switch (input) {
    case InputEvent::kKeyPress:
    case InputEvent::kKeyDown:
    case InputEvent::kKeyUp: {
      const KeySpec key = ParseKeySpec(step.value);
      // keyCode is 0 when no piece names a key, for example "CTRL" alone.
      if (key.keyCode == 0) return false;
      event.kind = browser::DomEvent::Kind::kKey;
      event.type = input == InputEvent::kKeyPress ? "keypress" : input == InputEvent::kKeyDown ? "keydown" : "keyup";
      event.keyCode = key.keyCode;
      event.ctrl = key.ctrl;
      event.alt = key.alt;
      event.shift = key.shift;
      break;
    }
    case InputEvent::kClick:
    case InputEvent::kMouseDown:
    case InputEvent::kMouseUp:
      event.kind = browser::DomEvent::Kind::kMouse;
      event.type = input == InputEvent::kClick ? "click" : input == InputEvent::kMouseDown ? "mousedown" : "mouseup";
      event.clientX = kMouseClientX;
      event.clientY = kMouseClientY;
      break;
    case InputEvent::kCommand:
      if (step.value.empty()) return false;
      // A command event carries only its type, for example "onchange" gives "change"; its kind
      // stays at the DomEvent default.
      event.type = EventTypeOfName(step.value);
      break;
  }
  auto browser = LastAttachedBrowser();
  auto document = browser ? browser->Document() : nullptr;
  if (!document) return false;
  // A target of "default", in any case with blanks trimmed, fires at the document's active element
  // instead of a looked-up one.
  auto element = EqualsIgnoringCase(TrimSpace(step.target), "default") ? document->ActiveElement()
                                                                       : FindTargetElement(step.target);
  if (!element) return false;
  // The step opens only after the element is found, so every failure above leaves no open step
  // behind.
  const bool opened = StartStep();
  if (andWait) wait = opened;
  return element->FireEvent(event);
}

bool CScriptEngine::CommandFileDialog(const ScriptStep& step) {
  std::string path(TrimSpace(step.value));
  // ResolveScriptFile rewrites path in place to the first readable candidate. Making it absolute
  // may fail, and then the resolved path is used as it stands.
  if (!ResolveScriptFile(path)) {
    platform::Log("[Veltrane] - File to choose not found - '%s'\n", step.value.c_str());
    return false;
  }
  std::error_code failed;
  const std::filesystem::path absolute = std::filesystem::absolute(path, failed);
  if (!failed) path = absolute.string();
  auto element = FindTargetElement(step.target);
  if (!element) return false;
  // ChooseFile is given up to 30 seconds for a chooser to open and take the path.
  if (element->ChooseFile(path, kFileChooserLimit)) return true;
  platform::Log("[Veltrane] - No file chooser took '%s'\n", path.c_str());
  return false;
}
