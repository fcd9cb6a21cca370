/*
 * Serves the page's DOM over the protocol. Each search or evaluation walks the page's frame tree
 * and runs its script in a per-frame isolated world named "loadprobe". FrameWorlds keeps each
 * frame's execution context id, and a new world is created once a kept one fails. A found node
 * comes back as a remote object wrapped in a ChromiumElement; each element operation calls a small
 * function on that object through Runtime.callFunctionOn and judges success by the returned value.
 * The object is released when the element is destroyed, and every wait on the browser is bounded
 * by ChromiumBrowser::kDomTimeout.
 */
#include "browser/chromium_document.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "browser/chromium_browser.h"
#include "browser/protocol_fields.h"
#include "platform/log.h"

namespace browser {
namespace {

// Runs in our world of a frame: the element search of an element spec over that frame's
// document. Gives the element, or null.
constexpr char kFindElementScript[] = R"JS((function (q) {
  const lower = q.attribute.toLowerCase(), tag = q.tag.toLowerCase();
  const all = document.getElementsByTagName('*');
  const tagFits = (e) => !tag || e.tagName.toLowerCase() === tag;
  if (lower === 'sourceindex') {
    const e = all[parseInt(q.value, 10) || 0];
    return e && tagFits(e) ? e : null;
  }
  const textOf = (e) => {
    if (lower === 'innertext') return e.innerText;
    if (lower === 'innerhtml') return e.innerHTML;
    const name = lower === 'classname' ? 'class' : q.attribute;
    const v = e.getAttribute(name);
    if (v !== null) return v;
    // What the element holds but its markup does not say, such as a value typed in.
    const p = e[q.attribute];
    return typeof p === 'string' || typeof p === 'number' ? String(p) : '';
  };
  let list;
  if (lower === 'id' && q.mode === 0 && !tag) {
    const e = document.getElementById(q.value);
    return e && e.id === q.value ? e : null;
  } else if (lower === 'name' && q.mode === 0) {
    list = document.getElementsByName(q.value);
  } else {
    list = tag ? document.getElementsByTagName(tag) : all;
  }
  for (const e of list) {
    if (!tagFits(e)) continue;
    const t = String(textOf(e) || '').trim();
    if (!t) continue;
    if (q.mode === 0 ? t === q.value : q.mode === 1 ? t.startsWith(q.value) : t.includes(q.value)) return e;
  }
  return null;
}))JS";

// The operations on an element; each runs on the element's own object, in our world.
constexpr char kTagNameFunction[] = "function () { return String(this.tagName || '').toLowerCase(); }";
// For any property but value, success is just the assignment; for value the property is read back,
// so an input that changes or rejects the text (a number field given "abc") yields false.
constexpr char kSetPropertyFunction[] = R"JS(function (name, value) {
  this[name] = value;
  return name !== 'value' || this.value === value;
})JS";
// Besides the property, the :disabled match also covers elements inside a disabled fieldset.
constexpr char kIsDisabledFunction[] =
    "function () { return this.disabled === true || (typeof this.matches === 'function' && this.matches(':disabled')); "
    "}";
// Returns true unless click() throws; whether the page handled the click is not reported.
constexpr char kClickFunction[] = "function () { this.click(); return true; }";
// A field named "submit" hides the form's own method: the prototype's is called.
constexpr char kSubmitFunction[] = R"JS(function () {
  if (!(this instanceof HTMLFormElement)) return false;
  HTMLFormElement.prototype.submit.call(this);
  return true;
})JS";
constexpr char kFocusFunction[] = "function () { this.focus(); return true; }";
// Key events carry keyCode in both keyCode and which, with charCode set only for keypress; mouse
// events report the primary button through which 1. Any other kind becomes a plain Event without
// modifiers or view. Whether a listener cancelled the event is ignored.
constexpr char kFireEventFunction[] = R"JS(function (e) {
  const init = {bubbles: true, cancelable: true, composed: true, view: window,
                ctrlKey: e.ctrl, altKey: e.alt, shiftKey: e.shift};
  let event;
  if (e.kind === 'key') {
    event = new KeyboardEvent(e.type, Object.assign(init, {keyCode: e.keyCode, which: e.keyCode,
                                                          charCode: e.type === 'keypress' ? e.keyCode : 0}));
  } else if (e.kind === 'mouse') {
    event = new MouseEvent(e.type, Object.assign(init, {clientX: e.clientX, clientY: e.clientY, which: 1}));
  } else {
    event = new Event(e.type, {bubbles: true, cancelable: true});
  }
  this.dispatchEvent(event);
  return true;
})JS";

// Walks depth-first, parent before children, so frames[0] is the main frame; EvaluateInFrames
// relies on this when it keeps only the first entry. A node without "frame" ends its whole
// subtree.
void CollectFrames(const Json& tree, std::vector<std::string>& frames) {
  if (!tree.is_object() || !tree.contains("frame")) return;
  frames.push_back(TextOf(tree["frame"], "id"));
  auto children = tree.find("childFrames");
  if (children == tree.end() || !children->is_array()) return;
  for (const auto& child : *children) CollectFrames(child, frames);
}

// Never less than one millisecond, so a passed deadline still gives the call a positive timeout: a
// deadline 3 ms ago yields 1 ms.
std::chrono::milliseconds LeftUntil(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
}

// kPlain maps to "plain", as does any value outside the enum, and the fire-event function builds a
// plain Event for it.
const char* EventKindName(DomEvent::Kind kind) {
  switch (kind) {
    case DomEvent::Kind::kKey: return "key";
    case DomEvent::Kind::kMouse: return "mouse";
    case DomEvent::Kind::kPlain: break;
  }
  return "plain";
}

// An element found in a page: the protocol's remote object for it, released when the
// element goes.
class ChromiumElement : public IDomElement {
 public:
  // The file chooser is shared with the document that made the element, so a click can be matched
  // with the chooser it opens.
  ChromiumElement(DevToolsPipeSession& session, std::string pageSession, std::string objectId,
                  std::shared_ptr<FileChooser> fileChooser)
      : session_(session),
        pageSession_(std::move(pageSession)),
        objectId_(std::move(objectId)),
        fileChooser_(std::move(fileChooser)) {}
  // The release is sent without waiting for its reply.
  ~ChromiumElement() override {
    session_.SendCommand("Runtime.releaseObject", {{"objectId", objectId_}}, nullptr, pageSession_);
  }

  // Yields an empty string when the call failed or threw.
  std::string TagName() override {
    Json value = Call(kTagNameFunction, Json::array());
    return value.is_string() ? value.get<std::string>() : std::string();
  }
  // The name and value go as call arguments, never spliced into the function's text.
  bool SetProperty(const std::string& name, const std::string& value) override {
    return Call(kSetPropertyFunction, Json::array({name, value})) == Json(true);
  }
  bool IsDisabled() override { return Call(kIsDisabledFunction, Json::array()) == Json(true); }
  // As a user's: what a page allows only upon a gesture (a pop-up, a chooser) follows it.
  bool Click() override { return Call(kClickFunction, Json::array(), true) == Json(true); }
  bool Submit() override { return Call(kSubmitFunction, Json::array()) == Json(true); }
  bool Focus() override { return Call(kFocusFunction, Json::array()) == Json(true); }
  bool FireEvent(const DomEvent& event) override {
    Json described = {{"kind", EventKindName(event.kind)},
                      {"type", event.type},
                      {"keyCode", event.keyCode},
                      {"ctrl", event.ctrl},
                      {"alt", event.alt},
                      {"shift", event.shift},
                      {"clientX", event.clientX},
                      {"clientY", event.clientY}};
    return Call(kFireEventFunction, Json::array({described})) == Json(true);
  }
  // The path is registered before the click because the chooser can open while the click runs.
  bool ChooseFile(const std::string& path, std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    fileChooser_->Expect(path);
    if (!Click()) {
      // On a failed click this waits with a deadline of now, so no time is spent, and false is
      // returned whatever the wait says.
      fileChooser_->WaitAnswered(std::chrono::steady_clock::now());
      return false;
    }
    // The limit counts from before Expect and the click, not from the click's end.
    return fileChooser_->WaitAnswered(deadline);
  }

 private:
  // Calls the function on the element; its value, or null when it failed or threw.
  Json Call(const char* function, Json arguments, bool userGesture = false) {
    // Each argument is wrapped as {"value": ...}, the protocol's form for an argument passed by
    // value.
    Json list = Json::array();
    for (auto& argument : arguments) list.push_back(Json{{"value", std::move(argument)}});
    // With returnByValue the result is the function's JSON value rather than a remote object, so
    // these functions return only plain values.
    Json params = {{"objectId", objectId_},
                   {"functionDeclaration", function},
                   {"arguments", std::move(list)},
                   {"returnByValue", true},
                   {"userGesture", userGesture}};
    Json result;
    std::string error;
    if (!session_.Call("Runtime.callFunctionOn", std::move(params), result, error, ChromiumBrowser::kDomTimeout,
                       pageSession_)) {
      platform::Log("[Veltrane] - An element could not be reached: %s\n", error.c_str());
      return Json();
    }
    if (result.contains("exceptionDetails")) {
      platform::Log("[Veltrane] - The element refused: %s\n",
                    TextOf(result["exceptionDetails"].value("exception", Json::object()), "description").c_str());
      return Json();
    }
    // A missing result or value gives null, which compares unequal to true, so the boolean
    // operations report false.
    return result.value("result", Json::object()).value("value", Json());
  }

  DevToolsPipeSession& session_;
  const std::string pageSession_;
  const std::string objectId_;
  std::shared_ptr<FileChooser> fileChooser_;
};

}  // namespace

std::optional<int64_t> FrameWorlds::Find(const std::string& frameId) {
  std::lock_guard lock(mutex_);
  auto found = contexts_.find(frameId);
  if (found == contexts_.end()) return std::nullopt;
  return found->second;
}

void FrameWorlds::Keep(const std::string& frameId, int64_t contextId) {
  std::lock_guard lock(mutex_);
  contexts_[frameId] = contextId;
}

// Erases only while the kept id is still contextId, so a world another caller stored for the frame
// in the meantime survives.
void FrameWorlds::Forget(const std::string& frameId, int64_t contextId) {
  std::lock_guard lock(mutex_);
  auto found = contexts_.find(frameId);
  if (found != contexts_.end() && found->second == contextId) contexts_.erase(found);
}

// One deadline covers the whole walk over all frames, and each call gets only what is left of it.
// take returns true to stop the walk; a frame whose world cannot be made, or whose script failed
// twice or threw, is skipped.
void ChromiumDocument::EvaluateInFrames(const std::string& expression, bool mainFrameOnly, bool byValue,
                                        const std::function<bool(const Json&)>& take) {
  const auto deadline = std::chrono::steady_clock::now() + ChromiumBrowser::kDomTimeout;
  Json result;
  std::string error;
  // If the frame tree cannot be read, take is never called, so callers keep their empty result.
  if (!session_.Call("Page.getFrameTree", {}, result, error, LeftUntil(deadline), pageSession_)) return;
  std::vector<std::string> frames;
  CollectFrames(result.value("frameTree", Json()), frames);
  if (mainFrameOnly && frames.size() > 1) frames.resize(1);
  for (const auto& frameId : frames) {
    // A world kept from the frame's last document is gone with it: one more try in a new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::optional<int64_t> context = worlds_->Find(frameId);
      if (!context) {
        // A world that cannot be made for this frame moves the walk on to the next frame.
        if (!session_.Call("Page.createIsolatedWorld", {{"frameId", frameId}, {"worldName", "loadprobe"}}, result,
                           error, LeftUntil(deadline), pageSession_)) {
          break;
        }
        const Json* id = Member(result, "executionContextId");
        if (id == nullptr || !id->is_number_integer()) break;
        context = id->get<int64_t>();
        worlds_->Keep(frameId, *context);
      }
      if (!session_.Call("Runtime.evaluate",
                         {{"expression", expression}, {"contextId", *context}, {"returnByValue", byValue}}, result,
                         error, LeftUntil(deadline), pageSession_)) {
        // A failed evaluation is taken as a stale world: it is forgotten, and the second attempt
        // creates a new one.
        worlds_->Forget(frameId, *context);
        continue;
      }
      // A script that threw has nothing to give.
      if (!result.contains("exceptionDetails") && take(result.value("result", Json::object()))) return;
      // The script threw, or take did not stop the walk: on to the next frame.
      break;
    }
  }
}

// Only remote objects with an id and subtype "node" become elements; null, strings or other
// objects give nullptr.
std::shared_ptr<IDomElement> ChromiumDocument::ElementOf(const Json& result) {
  const std::string objectId = TextOf(result, "objectId");
  if (objectId.empty() || TextOf(result, "subtype") != "node") return nullptr;
  return std::make_shared<ChromiumElement>(session_, pageSession_, objectId, fileChooser_);
}

std::shared_ptr<IDomElement> ChromiumDocument::FindElement(const ElementQuery& query) {
  // The query goes in as a JSON literal, valid JavaScript, with invalid UTF-8 replaced rather than
  // thrown on. Mode 0 matches the trimmed text exactly, 1 by prefix and any other value by
  // containment; for example tag "input", attribute "name", value "q", mode 0 uses
  // getElementsByName("q").
  Json q = {{"tag", query.tag},
            {"attribute", query.attribute},
            {"value", query.value},
            {"mode", static_cast<int>(query.mode)}};
  const std::string expression =
      std::string(kFindElementScript) + "(" + q.dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
  std::shared_ptr<IDomElement> found;
  // The first frame in tree order with a match wins, so the main frame comes before its subframes.
  EvaluateInFrames(expression, false, false, [&](const Json& result) {
    found = ElementOf(result);
    return found != nullptr;
  });
  return found;
}

std::shared_ptr<IDomElement> ChromiumDocument::ActiveElement() {
  std::shared_ptr<IDomElement> active;
  // Only the main frame is asked; take always stops there, so a non-node result leaves nullptr.
  EvaluateInFrames("document.activeElement || document.body", true, false, [&](const Json& result) {
    active = ElementOf(result);
    return true;
  });
  return active;
}

// It is not waited for, so neither failures nor exceptions of the code are seen here.
void ChromiumDocument::ExecuteScript(const std::string& code) {
  // The main frame's own world; the reply says nothing we act on.
  session_.SendCommand("Runtime.evaluate", {{"expression", code}, {"userGesture", true}}, nullptr, pageSession_);
}

std::vector<std::string> ChromiumDocument::EvaluateInEveryFrame(const std::string& expression) {
  std::vector<std::string> values;
  // take never stops the walk, so every frame is asked; values that are not strings are dropped,
  // and the rest keep frame order.
  EvaluateInFrames(expression, false, true, [&](const Json& result) {
    const Json* value = Member(result, "value");
    if (value != nullptr && value->is_string()) values.push_back(value->get<std::string>());
    return false;
  });
  return values;
}

std::optional<std::string> ChromiumDocument::Evaluate(const std::string& expression) {
  std::optional<std::string> text;
  // Only the main frame is asked; nullopt when its value is not a string or the call failed.
  EvaluateInFrames(expression, true, true, [&](const Json& result) {
    const Json* value = Member(result, "value");
    if (value != nullptr && value->is_string()) text = value->get<std::string>();
    return true;
  });
  return text;
}

}  // namespace browser
