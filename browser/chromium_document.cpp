#include "browser/chromium_document.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "browser/chromium_browser.h"
#include "browser/protocol_fields.h"

namespace browser {
namespace {

// Runs in a frame's isolated world: the element search of an element spec over one
// document. Returns the element's index among all elements (its source index) or -1.
constexpr char kFindElementScript[] = R"JS((function (q) {
  const attr = q.attribute, lower = attr.toLowerCase(), tag = q.tag.toLowerCase();
  const all = document.getElementsByTagName('*');
  const indexOf = (e) => Array.prototype.indexOf.call(all, e);
  if (lower === 'sourceindex') {
    const n = parseInt(q.value, 10);
    const e = all[n];
    return e && (!tag || e.tagName.toLowerCase() === tag) ? n : -1;
  }
  const textOf = (e) => {
    if (lower === 'innertext') return e.innerText || '';
    if (lower === 'innerhtml') return e.innerHTML || '';
    const name = lower === 'class' || lower === 'classname' ? 'class' : attr;
    const v = e.getAttribute(name);
    return v === null || v === undefined ? '' : String(v);
  };
  let list;
  if (lower === 'id' && q.mode === 0 && !tag) {
    const e = document.getElementById(q.value);
    list = e ? [e] : [];
  } else if (lower === 'name' && q.mode === 0) {
    list = document.getElementsByName(q.value);
  } else {
    list = tag ? document.getElementsByTagName(tag) : all;
  }
  for (const e of list) {
    if (tag && e.tagName.toLowerCase() !== tag) continue;
    const t = textOf(e).trim();
    if (!t) continue;
    if (q.mode === 0 ? t === q.value : q.mode === 1 ? t.startsWith(q.value) : t.includes(q.value)) return indexOf(e);
  }
  return -1;
}))JS";

void CollectFrames(const Json& tree, std::vector<std::string>& frames) {
  if (!tree.is_object() || !tree.contains("frame")) return;
  frames.push_back(TextOf(tree["frame"], "id"));
  auto children = tree.find("childFrames");
  if (children == tree.end() || !children->is_array()) return;
  for (const auto& child : *children) CollectFrames(child, frames);
}

// An element found by a search: its frame and its index among that frame's elements.
class ChromiumElement : public IDomElement {
 public:
  ChromiumElement(std::string frameId, int sourceIndex) : frameId(std::move(frameId)), sourceIndex(sourceIndex) {}
  const std::string frameId;
  const int sourceIndex;
};

}  // namespace

void ChromiumDocument::EvaluateInFrames(const std::string& expression, bool mainFrameOnly,
                                        const std::function<bool(const std::string&, const Json&)>& take) {
  auto deadline = std::chrono::steady_clock::now() + ChromiumBrowser::kDomTimeout;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  Json result;
  std::string error;
  if (!session_.Call("Page.getFrameTree", {}, result, error, left(), pageSession_)) return;
  std::vector<std::string> frames;
  CollectFrames(result.value("frameTree", Json()), frames);
  if (mainFrameOnly && frames.size() > 1) frames.resize(1);
  for (const auto& frameId : frames) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    // An isolated world reaches frames of every origin and is safe from page scripts.
    if (!session_.Call("Page.createIsolatedWorld", {{"frameId", frameId}, {"worldName", "loadprobe"}}, result, error,
                       left(), pageSession_)) {
      continue;
    }
    Json context = result.value("executionContextId", Json());
    if (!context.is_number_integer()) continue;
    if (!session_.Call("Runtime.evaluate",
                       {{"expression", expression}, {"contextId", context}, {"returnByValue", true}}, result,
                       error, left(), pageSession_)) {
      continue;
    }
    // A script that threw has no value to give.
    if (result.contains("exceptionDetails")) continue;
    Json value = result.contains("result") ? result["result"].value("value", Json()) : Json();
    if (take(frameId, value)) return;
  }
}

std::shared_ptr<IDomElement> ChromiumDocument::FindElement(const ElementQuery& query) {
  Json q = {{"tag", query.tag},
            {"attribute", query.attribute},
            {"value", query.value},
            {"mode", static_cast<int>(query.mode)}};
  std::shared_ptr<IDomElement> found;
  EvaluateInFrames(std::string(kFindElementScript) + "(" + q.dump() + ")", false,
                   [&](const std::string& frameId, const Json& value) {
                     if (!value.is_number_integer() || value.get<int>() < 0) return false;
                     found = std::make_shared<ChromiumElement>(frameId, value.get<int>());
                     return true;
                   });
  return found;
}

std::vector<std::string> ChromiumDocument::EvaluateInEveryFrame(const std::string& expression) {
  std::vector<std::string> values;
  EvaluateInFrames(expression, false, [&](const std::string&, const Json& value) {
    if (value.is_string()) values.push_back(value.get<std::string>());
    return false;
  });
  return values;
}

std::optional<std::string> ChromiumDocument::Evaluate(const std::string& expression) {
  std::optional<std::string> text;
  EvaluateInFrames(expression, true, [&](const std::string&, const Json& value) {
    if (value.is_string()) text = value.get<std::string>();
    return true;
  });
  return text;
}

}  // namespace browser
