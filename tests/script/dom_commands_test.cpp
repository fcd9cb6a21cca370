// The commands that act on the page's elements, against a simulated page.
#include <gtest/gtest.h>

#include <filesystem>

#include "script/script_engine.h"
#include "tests/script/script_harness.h"

namespace script_test {
namespace {

using engine_test::FakeElement;

// Fixture that gives every case a fresh fake page and engine. RunThenMark appends a step that
// writes to a marker element, so a test can tell whether the script carried on past the line under
// test.
class DomCommandsTest : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    // The base SetUp builds no page here, so Restart supplies the first document and the engine
    // that is attached to it.
    Restart();
  }
  // A new engine on a new page.
  void Restart() {
    // The document is swapped in before the engine is created, so the new engine is attached to a
    // browser with an empty page and nothing from an earlier case remains.
    browser->document = std::make_shared<engine_test::FakeDocument>();
    CreateScriptEngine();
  }
  // An element of the page whose id is `id`.
  std::shared_ptr<FakeElement> Element(const std::string& id, const std::string& tag) {
    // The element is registered under an `id` attribute. The scripts in these tests name it either
    // as `id=field` or as plain `field`.
    auto element = std::make_shared<FakeElement>(tag);
    browser->document->elements.push_back({{"id", id}, element});
    return element;
  }
  // Runs the lines; a last step that is never reached shows whether the script went on.
  void RunThenMark(const std::string& lines) {
    // A new marker each run; it has no properties until the appended step reaches it.
    marker = Element("marker", "div");
    // Removes any earlier Result value, so Failed only sees what this run writes; an absent value
    // compares unequal to 88888.
    platform::RegistryKey::Open(platform::RegRoot::CurrentUser, kHandOffKey)->DeleteValue("Result");
    // The trailing sleep keeps the script waiting after the marker step, so engine state such as
    // `active` and `savedNames` can still be checked before the script ends.
    ASSERT_TRUE(Run(lines + "\nsetInnerText\tmarker\treached\nsleep\t1"));
  }
  // 88888 is the Result value written when a step fails, as the failing cases in these files show.
  bool Failed() { return HandOffValue("Result") == 88888u; }
  bool MarkerReached() { return marker->properties.count("innerText") != 0; }

  std::shared_ptr<FakeElement> marker;
};

// A null property means the command does not accept that tag. For example, setValue takes input
// and textarea but not select, and selectValue takes only select.
TEST_F(DomCommandsTest, ContentCommandsSetWhatTheirElementTakes) {
  const struct {
    const char* command;
    const char* tag;
    const char* property;  // nullptr: the step fails and nothing is set
  } cases[] = {
      {"setValue", "input", "value"},       {"setValue", "textarea", "value"}, {"setValue", "select", nullptr},
      {"selectValue", "select", "value"},   {"selectValue", "input", nullptr}, {"setInnerText", "div", "innerText"},
      {"setInnerHTML", "div", "innerHTML"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " on " + c.tag);
    // Restarting per case keeps an open step or a set property from one case out of the next.
    Restart();
    auto field = Element("field", c.tag);
    RunThenMark(std::string(c.command) + "\tid=field\tnew text");
    // A failed step stops the script, so the marker step after it never runs.
    EXPECT_EQ(Failed(), c.property == nullptr);
    EXPECT_EQ(MarkerReached(), c.property != nullptr);
    if (c.property != nullptr) {
      // Exactly one property, holding the text unchanged, so the command sets nothing else on the
      // element.
      EXPECT_EQ(field->properties, (std::map<std::string, std::string>{{c.property, "new text"}}));
      // The step opened stays open for the next ones.
      EXPECT_TRUE(engine->active);
    } else {
      EXPECT_TRUE(field->properties.empty());
    }
  }
}

TEST_F(DomCommandsTest, AMissingOrRefusingElementFailsTheStep) {
  // No element has this id, so the lookup fails and the script stops before the marker.
  RunThenMark("setValue\tabsent\tx");
  EXPECT_TRUE(Failed());
  EXPECT_FALSE(MarkerReached());

  Restart();
  // The element is found but refuses the value, which still counts as a failure.
  Element("field", "input")->refuse = true;
  RunThenMark("setValue\tfield\tx");
  EXPECT_TRUE(Failed());
}

// A disabled button gets no click, a log line and a failure. The step it opened is dropped rather
// than saved, so nothing is active and no name is recorded.
TEST_F(DomCommandsTest, ADisabledElementIsNotClickedAndItsStepIsDiscarded) {
  auto button = Element("off", "button");
  button->disabled = true;
  RunThenMark("click\toff");
  EXPECT_EQ(button->clicks, 0);
  EXPECT_TRUE(LogHas("[Veltrane] - Element is disabled\n"));
  EXPECT_TRUE(Failed());
  EXPECT_FALSE(engine->active);
  EXPECT_TRUE(script->savedNames.empty());
}

// Plain click continues at once. clickAndWait and submitForm wait for a page, so the marker step
// is not reached while no page loads. The step stays open in every case.
TEST_F(DomCommandsTest, ClickAndSubmitWaitOnlyInTheirWaitingForms) {
  const struct {
    const char* line;
    const char* tag;
    bool waits;
  } cases[] = {
      {"click\tid=target", "a", false},
      {"clickAndWait\tid=target", "a", true},
      {"submitForm\tid=target", "form", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Restart();
    auto target = Element("target", c.tag);
    RunThenMark(c.line);
    EXPECT_FALSE(Failed());
    // A link records a click and a form records a submit; the sum is one either way.
    EXPECT_EQ(target->clicks + target->submits, 1);
    EXPECT_EQ(MarkerReached(), !c.waits);
    EXPECT_TRUE(engine->active);
  }
}

// submitForm on an element that is not a form fails the step, and the step is discarded rather
// than left open.
TEST_F(DomCommandsTest, SubmittingWhatIsNoFormDiscardsTheStep) {
  Element("target", "div");
  RunThenMark("submitForm\ttarget");
  EXPECT_TRUE(Failed());
  EXPECT_FALSE(engine->active);
}

// Each line should fire one event of the listed kind on the field. Key codes come from the key
// text, for example CTRL+SHIFT+S gives 83 with ctrl and shift. Failures: a modifier with no key,
// sendCommand with no name, and an absent target. The leading "on" of a command name is dropped.
// Mouse events carry client coordinates 100,100.
TEST_F(DomCommandsTest, InputEvents) {
  const struct {
    const char* line;
    bool fires;
    browser::DomEvent::Kind kind;
    const char* type;
    int keyCode;
    bool ctrl, alt, shift;
    int client;
  } cases[] = {
      {"sendKeyPress\tdefault\tCTRL+SHIFT+S", true, browser::DomEvent::Kind::kKey, "keypress", 83, true, false, true,
       0},
      {"sendKeyDown\tfield\t+", true, browser::DomEvent::Kind::kKey, "keydown", 43, false, false, false, 0},
      {"sendKeyUpAndWait\tfield\talt+enter", true, browser::DomEvent::Kind::kKey, "keyup", 13, false, true, false, 0},
      {"sendKeyUp\tfield\tCTRL", false, {}, "", 0, false, false, false, 0},
      {"sendClick\tfield", true, browser::DomEvent::Kind::kMouse, "click", 0, false, false, false, 100},
      {"sendMouseDown\tfield", true, browser::DomEvent::Kind::kMouse, "mousedown", 0, false, false, false, 100},
      {"sendMouseUp\tfield", true, browser::DomEvent::Kind::kMouse, "mouseup", 0, false, false, false, 100},
      {"sendCommand\tfield\tonPingMe", true, browser::DomEvent::Kind::kPlain, "PingMe", 0, false, false, false, 0},
      {"sendCommand\tfield\tchange", true, browser::DomEvent::Kind::kPlain, "change", 0, false, false, false, 0},
      {"sendCommand\tfield", false, {}, "", 0, false, false, false, 0},
      {"sendClickAndWait\tabsent", false, {}, "", 0, false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Restart();
    auto field = Element("field", "input");
    // The `default` target resolves to the page's active element, which is set to the field here.
    browser->document->activeElement = field;
    browser->document->queries.clear();
    RunThenMark(c.line);
    EXPECT_EQ(Failed(), !c.fires);
    // Every non-firing case fails the step before anything is opened.
    if (!c.fires) {
      EXPECT_TRUE(field->events.empty());
      // Nothing was opened for an event that could not be fired.
      EXPECT_FALSE(engine->active);
      continue;
    }
    // Exactly one event, so no command fires a pair such as down and up.
    ASSERT_EQ(field->events.size(), 1u);
    const browser::DomEvent& event = field->events[0];
    EXPECT_EQ(event.kind, c.kind);
    EXPECT_EQ(event.type, c.type);
    EXPECT_EQ(event.keyCode, c.keyCode);
    EXPECT_EQ(event.ctrl, c.ctrl);
    EXPECT_EQ(event.alt, c.alt);
    EXPECT_EQ(event.shift, c.shift);
    EXPECT_EQ(event.clientX, c.client);
    EXPECT_EQ(event.clientY, c.client);
    EXPECT_TRUE(engine->active);
  }
}

// An empty event name fails before any element lookup, so the page records no queries.
TEST_F(DomCommandsTest, ACommandWithoutItsEventNameDoesNotTouchThePage) {
  Element("field", "input");
  // Cleared so that only lookups made by this run would show.
  browser->document->queries.clear();
  RunThenMark("sendCommand\tfield\t");
  EXPECT_TRUE(Failed());
  EXPECT_TRUE(browser->document->queries.empty());
}

// loadFile puts the file text into %CODE%. exec then sends it as one string with each line-break
// character turned into a space, so the CRLF gives two spaces and the final LF one.
TEST_F(DomCommandsTest, ExecRunsItsCodeAsOneLineAndNeverFails) {
  WriteFile("code.js", "first(); // a comment\r\nsecond();\n");
  RunThenMark("loadFile\tcode.js\t%CODE%\nexec\t%CODE%");
  EXPECT_FALSE(Failed());
  EXPECT_TRUE(MarkerReached());
  EXPECT_EQ(browser->document->scripts, (std::vector<std::string>{"first(); // a comment  second(); "}));
  EXPECT_TRUE(engine->active);

  // Without a page there is nothing to run it in; it still opens its step and waits.
  Restart();
  // With no document, execAndWait does not fail. It opens its step and leaves the following sleep
  // still to run.
  browser->document = nullptr;
  ASSERT_TRUE(Run("execAndWait\tx()\nsleep\t1"));
  EXPECT_FALSE(Failed());
  EXPECT_TRUE(engine->active);
  EXPECT_TRUE(script->StepsRemain());
}

// The file name resolves to an absolute path beside the script, since Run writes the script into
// storeDir. The chooser is given a 30000 ms limit.
TEST_F(DomCommandsTest, FileDialogChoosesTheFileBesideTheScript) {
  WriteFile("upload.bin", "bytes");
  auto input = Element("file", "input");
  RunThenMark("fileDialog\tfile\tupload.bin");
  EXPECT_FALSE(Failed());
  EXPECT_EQ(input->chosenFiles,
            (std::vector<std::string>{std::filesystem::absolute(storeDir / "upload.bin").string()}));
  EXPECT_EQ(input->chooserLimit, std::chrono::milliseconds(30000));

  Restart();
  input = Element("file", "input");
  browser->document->queries.clear();
  // A file that does not exist fails before the page is queried, so nothing is chosen.
  RunThenMark("fileDialog\tfile\tabsent.bin");
  EXPECT_TRUE(Failed());
  EXPECT_TRUE(input->chosenFiles.empty());
  EXPECT_TRUE(browser->document->queries.empty());

  Restart();
  // An existing file but a refusing element also fails.
  Element("file", "input")->refuse = true;
  RunThenMark("fileDialog\tfile\tupload.bin");
  EXPECT_TRUE(Failed());
}

}  // namespace
}  // namespace script_test
