// XML scripts: reading the file, and the steps run one by one against a simulated page.
#include <gtest/gtest.h>

#include "script/script_engine.h"
#include "tests/script/script_harness.h"

namespace script_test {
namespace {

using engine_test::FakeElement;
using Kind = XmlStep::Kind;

// The file is refused when it is not well-formed XML or lacks a start element. The root element's
// name is not checked ("s" and "script" both pass). Children of start are ignored. Each page and
// each page child becomes a step whose kind follows its operator attribute, whatever the element
// is called. The operator ignores case ("KeyDown"), and an unknown or missing operator gives
// kOther.
TEST(XmlScriptFileTest, Steps) {
  const struct {
    const char* name;
    const char* text;
    std::vector<Kind> kinds;  // empty: the file is refused
  } cases[] = {
      {"not XML", "url=http://a.test/", {}},
      {"unclosed", "<script><start url='http://a.test/'></script", {}},
      {"no start", "<script/>", {}},
      {"no start, text only", "<script>text</script>", {}},
      {"start only", "<s><start url='http://a.test/'><ignored/></start></s>", {Kind::kStartUrl}},
      {"pages and actions",
       "<s><start url='u'/>"
       "<page name='one' timeout='30'><a operator='KeyDown' id='q'/><a operator='click' name='go'/></page>"
       "<page name='two'><a operator='submit'/><a/></page></s>",
       {Kind::kStartUrl, Kind::kPage, Kind::kKeyDown, Kind::kClick, Kind::kPage, Kind::kOther, Kind::kOther}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::vector<XmlStep>> steps = ParseXmlScript(c.text);
    // Refused files must yield no value; the kind comparison is skipped for them.
    if (c.kinds.empty()) {
      EXPECT_FALSE(steps);
      continue;
    }
    ASSERT_TRUE(steps);
    std::vector<Kind> kinds;
    for (const XmlStep& step : *steps) kinds.push_back(step.kind);
    EXPECT_EQ(kinds, c.kinds);
  }
}

// Entities are decoded ("&amp;" to "&", "&lt;b&gt;" to "<b>"), non-ASCII text is kept as UTF-8,
// and timeout is read as a number. The XML declaration is accepted. The "Id" attribute does not
// replace "id", so attribute names are matched by exact case.
TEST(XmlScriptFileTest, Attributes) {
  std::optional<std::vector<XmlStep>> steps = ParseXmlScript(
      "<?xml version='1.0' encoding='UTF-8'?>\n<s><start url='http://a.test/?a=1&amp;b=2'/>"
      "<page name='Suche' timeout='12'>"
      "<input operator='keydown' tagname='input' id='i' name='n' title='t' value='Grüße' innerText='it' "
      "innerHtml='&lt;b&gt;' href='h' type='text' Id='ignored'/></page></s>");
  ASSERT_TRUE(steps);
  // Three steps: the start, the page, and its one action.
  ASSERT_EQ(steps->size(), 3u);
  EXPECT_EQ((*steps)[0].url, "http://a.test/?a=1&b=2");
  EXPECT_EQ((*steps)[1].pageName, "Suche");
  EXPECT_EQ((*steps)[1].timeout, 12);
  const XmlStep& action = (*steps)[2];
  EXPECT_EQ(action.tagName, "input");
  EXPECT_EQ(action.id, "i");
  EXPECT_EQ(action.name, "n");
  EXPECT_EQ(action.title, "t");
  EXPECT_EQ(action.value, "Grüße");
  EXPECT_EQ(action.innerText, "it");
  EXPECT_EQ(action.innerHtml, "<b>");
  EXPECT_EQ(action.href, "h");
  EXPECT_EQ(action.type, "text");
}

class XmlScriptTest : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    CreateScriptEngine();
    // These flags put the engine in XML mode with exit at the end, which the closing checks below
    // rely on.
    engine->available = true;
    engine->exitWhenDone = true;
    engine->xmlActive = true;
  }
  // Replaces any queued steps with the parsed ones. An ASSERT in a void helper returns only from
  // the helper, so the calling test carries on after a failed parse.
  void Load(const std::string& text) {
    auto steps = ParseXmlScript(text);
    ASSERT_TRUE(steps);
    script->xmlSteps.assign(steps->begin(), steps->end());
  }
  // Registers a fake element in the fake document under one attribute and value. A query for that
  // pair finds it, and the returned pointer lets the test read clicks, focuses and properties.
  std::shared_ptr<FakeElement> Element(const std::string& attribute, const std::string& value, const std::string& tag) {
    auto element = std::make_shared<FakeElement>(tag);
    browser->document->elements.push_back({{attribute, value}, element});
    return element;
  }
  // The page the step opened loads and is saved.
  void PageLoads(const std::string& url) {
    // The fake clock is advanced by hand between navigation start and document complete, then
    // further before the page-check timer is fired, which is when the page is saved.
    engine->BeforeNavigate(url);
    Advance(500);
    engine->DocumentComplete(url, 0);
    Advance(2500);
    loop.Fire(kPageCheckTimer);
  }
};

TEST_F(XmlScriptTest, EachPageIsAStepThatWaitsForItsResults) {
  Load(
      "<s><start url='http://a.test/'/>"
      "<page name='home'><i operator='keydown' id='q' value='first'/>"
      "<i operator='keydown' name='q2' value='second'/><a operator='click' id='' name='go'/></page>"
      "<page name='results'/></s>");
  auto field = Element("id", "q", "input");
  auto second = Element("name", "q2", "input");
  // The click action's id is empty, so this element is registered by name.
  auto link = Element("name", "go", "a");

  // The start navigates, and its page waits.
  ASSERT_TRUE(script->ExecuteXmlStep());
  EXPECT_EQ(browser->navigations, (std::vector<std::string>{"http://a.test/"}));
  EXPECT_TRUE(script->xmlWaiting);
  EXPECT_TRUE(engine->active);
  PageLoads("http://a.test/");
  EXPECT_EQ(script->savedNames.size(), 1u);
  EXPECT_FALSE(engine->active);

  // The first keydown only types; the next clicks and focuses first, then types.
  ASSERT_TRUE(script->ExecuteXmlStep());
  EXPECT_EQ(field->properties.at("value"), "first");
  EXPECT_EQ(field->clicks, 0);
  // This keydown takes two calls: this one only clicks and focuses, so no property is set until
  // the next call.
  ASSERT_TRUE(script->ExecuteXmlStep());
  EXPECT_EQ(second->clicks, 1);
  EXPECT_EQ(second->focuses, 1);
  EXPECT_TRUE(second->properties.empty());
  ASSERT_TRUE(script->ExecuteXmlStep());
  EXPECT_EQ(second->properties.at("value"), "second");
  EXPECT_FALSE(engine->active);

  // The click opens the next step and the page step after it waits at once.
  ASSERT_TRUE(script->ExecuteXmlStep());
  EXPECT_EQ(link->clicks, 1);
  EXPECT_TRUE(engine->active);
  EXPECT_TRUE(script->xmlWaiting);
  PageLoads("http://a.test/results");
  EXPECT_EQ(script->savedNames.size(), 2u);
  // Two steps started, one per page load; the three actions did not add to the count.
  EXPECT_EQ(script->stepsStarted, 2u);

  // Nothing left: the program closes.
  EXPECT_TRUE(windows.closed.empty());
  // With no step left, the message closes one window and quits the browser once.
  script->OnXmlStepMessage();
  EXPECT_EQ(windows.closed.size(), 1u);
  EXPECT_EQ(browser->quits, 1);
}

TEST_F(XmlScriptTest, ElementsAreLookedForInTheOrderOfTheirOperator) {
  struct Case {
    std::string operation;
    std::vector<std::string> asked;
  };
  // A keydown searches neither value nor href; either, without its element, ends the script.
  const Case cases[] = {{"click", {"title=t", "value=v", "href=h"}}, {"keydown", {"title=t"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    browser->document->queries.clear();
    // Result is deleted first so the 88888 check sees only this case's write.
    platform::RegistryKey::Create(platform::RegRoot::CurrentUser, kHandOffKey)->DeleteValue("Result");
    Load("<s><start url='u'/><p><a operator='" + c.operation + "' tagname='a' title='t' value='v' href='h'/></p></s>");
    // Dropping the start and page steps makes the next call run the action directly.
    script->xmlSteps.erase(script->xmlSteps.begin(), script->xmlSteps.begin() + 2);
    EXPECT_FALSE(script->ExecuteXmlStep());
    std::vector<std::string> asked;
    for (const auto& query : browser->document->queries) asked.push_back(query.attribute + "=" + query.value);
    EXPECT_EQ(asked, c.asked);
    ASSERT_FALSE(browser->document->queries.empty());
    EXPECT_EQ(browser->document->queries[0].tag, "a");
    EXPECT_EQ(HandOffValue("Result"), 88888u);
  }
}

// The missing element ends everything at once: one window is closed, the queued click is discarded
// unrun, and Result is 88888.
TEST_F(XmlScriptTest, AKeydownWithoutItsElementEndsTheProgram) {
  Load("<s><start url='u'/><p><a operator='keydown' id='absent'/><a operator='click' id='x'/></p></s>");
  script->xmlSteps.erase(script->xmlSteps.begin(), script->xmlSteps.begin() + 2);
  script->OnXmlStepMessage();
  EXPECT_EQ(windows.closed.size(), 1u);
  EXPECT_TRUE(script->xmlSteps.empty());
  EXPECT_EQ(HandOffValue("Result"), 88888u);
}

}  // namespace
}  // namespace script_test
