/*
 * Turns an XML test description into a queue of steps and runs them one at a time on the
 * user-interface thread, paced by a runner thread. LoadXmlScript parses the file into `xmlSteps`
 * and starts the runner. The runner waits for the step event, pauses, then posts kXmlStepMessage;
 * OnXmlStepMessage calls ExecuteXmlStep, which pops one step. Start, click and other steps chain
 * straight to the next step, a page step makes the runner sleep until SignalXmlStep, and a keydown
 * wakes the runner for the next round. `xmlSteps` is shared under the engine lock; the event and
 * the stop flag are shared under xmlEventMutex.
 */
#include "script/xml_script.h"

#include <tinyxml2.h>

#include <chrono>
#include <iterator>

#include "base/header_text.h"
#include "base/result_codes.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace {

// The pause between being woken and posting a step, and between repeated posts once no step
// remains; both waits end early when the runner is told to stop.
constexpr auto kStepPause = std::chrono::milliseconds(100);
constexpr auto kEndPause = std::chrono::milliseconds(1000);

// A missing attribute reads as an empty string, which FindXmlElement treats as not given.
std::string AttributeOf(const tinyxml2::XMLElement& element, const char* name) {
  const char* value = element.Attribute(name);
  return value == nullptr ? std::string() : std::string(value);
}

// AsciiLower makes the match case-insensitive; any other operator, or none, gives kOther.
XmlStep::Kind KindOfOperator(const std::string& text) {
  const std::string lower = AsciiLower(text);
  if (lower == "click") return XmlStep::Kind::kClick;
  if (lower == "keydown") return XmlStep::Kind::kKeyDown;
  return XmlStep::Kind::kOther;
}

}  // namespace

// Traced: <s><start url="u"/><page name="p"><a operator="Click" id="go"/></page></s> gives
// kStartUrl "u", kPage "p", kClick with id "go". A start element without "url" still yields a
// start step, with an empty URL.
std::optional<std::vector<XmlStep>> ParseXmlScript(std::string_view text) {
  tinyxml2::XMLDocument document;
  if (document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) return std::nullopt;
  const tinyxml2::XMLElement* root = document.RootElement();
  const tinyxml2::XMLElement* start = root == nullptr ? nullptr : root->FirstChildElement();
  if (start == nullptr) return std::nullopt;
  std::vector<XmlStep> steps;
  XmlStep first;
  first.kind = XmlStep::Kind::kStartUrl;
  first.url = AttributeOf(*start, "url");
  steps.push_back(std::move(first));
  for (const tinyxml2::XMLElement* page = start->NextSiblingElement(); page != nullptr;
       page = page->NextSiblingElement()) {
    XmlStep pageStep;
    pageStep.kind = XmlStep::Kind::kPage;
    pageStep.pageName = AttributeOf(*page, "name");
    pageStep.timeout = page->IntAttribute("timeout", 0);
    steps.push_back(std::move(pageStep));
    for (const tinyxml2::XMLElement* action = page->FirstChildElement(); action != nullptr;
         action = action->NextSiblingElement()) {
      XmlStep step;
      step.tagName = AttributeOf(*action, "tagname");
      step.id = AttributeOf(*action, "id");
      step.name = AttributeOf(*action, "name");
      step.title = AttributeOf(*action, "title");
      step.value = AttributeOf(*action, "value");
      step.innerText = AttributeOf(*action, "innerText");
      step.innerHtml = AttributeOf(*action, "innerHtml");
      step.href = AttributeOf(*action, "href");
      step.type = AttributeOf(*action, "type");
      step.kind = KindOfOperator(AttributeOf(*action, "operator"));
      steps.push_back(std::move(step));
    }
  }
  return steps;
}

// After the engine's own call the thread is no longer joinable, so a second stop joins nothing.
CXmlScript::~CXmlScript() { StopXmlRunner(); }

bool CXmlScript::LoadXmlScript(const std::string& path) {
  std::optional<std::string> text = platform::ReadWholeFile(path);
  std::optional<std::vector<XmlStep>> steps = text ? ParseXmlScript(*text) : std::nullopt;
  if (!steps) {
    platform::Log("[Veltrane] - XML script cannot be loaded - '%s'\n", path.c_str());
    return false;
  }
  {
    EngineGuard lock(engineLock);
    // Any steps still queued from an earlier load are replaced.
    xmlSteps.assign(std::make_move_iterator(steps->begin()), std::make_move_iterator(steps->end()));
  }
  // At most one runner exists. The event starts signalled, so the new runner posts the first step
  // after kStepPause.
  if (!xmlRunner.joinable()) xmlRunner = std::thread([this] { RunXmlRunner(); });
  BoundWholeScript();
  return true;
}

void CXmlScript::BoundWholeScript() {
  {
    EngineGuard lock(engineLock);
    // The deadline is set only once: nothing happens without exitWhenDone, without a positive
    // limit, or when a deadline exists. With a limit of 120 and 1000 ticks per ms, the deadline is
    // now plus 120,000,000 ticks.
    if (!exitWhenDone || scriptTimeLimit <= 0 || testDeadline != 0) return;
    testDeadline = platform::NowTicks() + int64_t{scriptTimeLimit} * 1000 * ticksPerMs;
  }
  ArmTestWatchdog();
}

void CXmlScript::RunXmlRunner() {
  // The event's lock is never held while the engine lock is taken: the user-interface
  // thread signals the event under the engine lock.
  auto waitForStop = [this](std::chrono::milliseconds pause) {
    std::unique_lock lock(xmlEventMutex);
    return xmlEventChanged.wait_for(lock, pause, [this] { return xmlRunnerStopping; });
  };
  for (;;) {
    {
      std::unique_lock lock(xmlEventMutex);
      // Clearing the flag as it is taken makes one signal produce one post.
      xmlEventChanged.wait(lock, [this] { return xmlStepEvent || xmlRunnerStopping; });
      if (xmlRunnerStopping) return;
      xmlStepEvent = false;
    }
    if (waitForStop(kStepPause)) return;
    // Whether a step remains is read before the dialog can take it: a step taken before
    // the read would otherwise look like the end, and the program would close while the
    // last page is still measured.
    bool stepsRemain = false;
    {
      EngineGuard engine(engineLock);
      stepsRemain = !xmlSteps.empty();
    }
    PostToDialog(kXmlStepMessage);
    // With steps left, the runner goes back to wait for the next signal.
    if (stepsRemain) continue;
    // Nothing left: the dialog closes the program; it is asked again until it does.
    if (waitForStop(kEndPause)) return;
    // The runner wakes itself, so every kEndPause another post reaches ExecuteXmlStep, which finds
    // no step, and OnXmlStepMessage closes the program.
    SignalXmlStep();
  }
}

void CXmlScript::SignalXmlStep() {
  {
    std::lock_guard lock(xmlEventMutex);
    xmlStepEvent = true;
  }
  xmlEventChanged.notify_all();
}

void CXmlScript::ResetXmlStepEvent() {
  std::lock_guard lock(xmlEventMutex);
  xmlStepEvent = false;
}

void CXmlScript::StopXmlRunner() {
  {
    std::lock_guard lock(xmlEventMutex);
    xmlRunnerStopping = true;
  }
  xmlEventChanged.notify_all();
  if (xmlRunner.joinable()) xmlRunner.join();
}

void CXmlScript::OnXmlStepMessage() {
  if (ExecuteXmlStep()) return;
  platform::Log("[Veltrane] - XML script done, closing\n");
  QuitBrowsersAndClose();
}

// The fields are tried in table order, skipping empty ones; the first exact match under `tagName`
// wins. For keydown, "value" and "href" are never used to search, since `value` is the text to
// type.
std::shared_ptr<browser::IDomElement> CXmlScript::FindXmlElement(const XmlStep& step, bool forKeyDown) {
  struct Field {
    const char* attribute;
    const std::string XmlStep::*text;
    bool forKeyDown;
  };
  static const Field kOrder[] = {
      {"id", &XmlStep::id, true},
      {"name", &XmlStep::name, true},
      {"title", &XmlStep::title, true},
      {"value", &XmlStep::value, false},
      {"innerText", &XmlStep::innerText, true},
      {"innerHtml", &XmlStep::innerHtml, true},
      {"href", &XmlStep::href, false},
  };
  for (const Field& field : kOrder) {
    const std::string& text = step.*field.text;
    if (text.empty() || (forKeyDown && !field.forKeyDown)) continue;
    std::string attribute = field.attribute;
    if (auto element = FindElementInBrowsers(step.tagName, attribute, text, browser::MatchMode::Exact)) return element;
  }
  return nullptr;
}

bool CXmlScript::ExecuteXmlStep() {
  XmlStep step;
  {
    EngineGuard lock(engineLock);
    if (xmlSteps.empty()) return false;
    xmlWaiting = false;
    step = std::move(xmlSteps.front());
    xmlSteps.pop_front();
  }
  switch (step.kind) {
    case XmlStep::Kind::kStartUrl: {
      // The start step opens a measured step before it navigates. Navigate is called only on the
      // thread that created the first browser.
      StartXmlStep();
      CBrowserTracker first;
      {
        EngineGuard lock(engineLock);
        if (!browsers.empty()) first = browsers.front();
      }
      if (first.browser && first.threadId == platform::CurrentThreadId()) first.browser->Navigate(step.url);
      RunNextXmlStepAtOnce();
      return true;
    }
    case XmlStep::Kind::kPage: {
      EngineGuard lock(engineLock);
      xmlWaiting = true;
    }
      // A signal that arrived earlier is dropped here, so only the saving of this page wakes the
      // runner.
      ResetXmlStepEvent();
      return true;
    case XmlStep::Kind::kClick: {
      auto element = FindXmlElement(step, false);
      if (!element) {
        EndXmlScriptOnMissingElement("click");
        return false;
      }
      StartXmlStep();
      element->Click();
      RunNextXmlStepAtOnce();
      return true;
    }
    case XmlStep::Kind::kKeyDown: {
      auto element = FindXmlElement(step, true);
      if (!element) {
        EndXmlScriptOnMissingElement("keydown");
        return false;
      }
      // With keydownPhase false the value is set, on input elements only, and the phase flips.
      // With it true, the element is clicked and focused and the step is put back at the front to
      // run again and type. So the first keydown step types at once, and each later keydown step
      // takes two runs.
      if (!keydownPhase) {
        if (element->TagName() == "input") element->SetProperty("value", step.value);
        keydownPhase = true;
      } else {
        element->Click();
        element->Focus();
        {
          EngineGuard lock(engineLock);
          xmlSteps.push_front(std::move(step));
        }
        keydownPhase = false;
      }
      // The runner is woken rather than chaining at once, so the next run comes after kStepPause.
      SignalXmlStep();
      return true;
    }
    case XmlStep::Kind::kOther:
      // Nothing to do; the script goes on (nothing else would wake the runner).
      RunNextXmlStepAtOnce();
      return true;
  }
  return true;
}

void CXmlScript::EndXmlScriptOnMissingElement(const char* action) {
  // The script cannot go on: it ends as a script that failed, not as one that passed.
  platform::Log("[Veltrane] - XML %s: no element found, the script ends\n", action);
  {
    EngineGuard lock(engineLock);
    xmlSteps.clear();
    xmlWaiting = false;
    // A step still open is recorded as failed; its end time falls back to the last request.
    if (active) {
      resultCode = result_code::kScriptError;
      if (endTime == 0) endTime = lastRequestTime;
    }
  }
  if (active) SaveResults();
  // The failure is written whether or not a step was open. From RunNextXmlStepAtOnce the false
  // return wakes the runner, whose next post finds no step and closes the program.
  WriteResultCode(result_code::kScriptError);
}

// Consecutive start, click and other steps run within one message, each through a nested call.
void CXmlScript::RunNextXmlStepAtOnce() {
  // At the end of the steps the runner is woken, and finding none left closes the program.
  if (!ExecuteXmlStep()) SignalXmlStep();
}
