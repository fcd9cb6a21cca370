// The element search and the element operations in the real browser, on pages of the test
// site: the search's edge cases, in frames of the page's origin and of another one (a
// second loopback address), and what a page's own handlers see of what is done to it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/header_text.h"
#include "engine/element_spec.h"
#include "test_site.h"
#include "tests/browser/hosted_chromium.h"

namespace {

using namespace std::chrono_literals;
using loadprobe::test_site::TestSite;

class DomTest : public ::testing::Test {
 protected:
  static TestSite::Options OtherOrigin() {
    TestSite::Options options;
    options.address = "127.0.0.2";
    return options;
  }

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(chromium.Start(error)) << error;
  }

  // The element an element spec names, as the engine asks for it.
  std::shared_ptr<browser::IDomElement> Find(const std::string& spec) {
    ElementSpec parsed = ParseElementSpec(spec);
    if (EqualsIgnoringCase(parsed.attribute, "class")) parsed.attribute = "className";
    auto document = chromium.browser().Document();
    return document ? document->FindElement({parsed.tag, parsed.attribute, parsed.value, parsed.mode}) : nullptr;
  }

  // The id of the element, found again by a mark set on it, in whichever frame it is.
  std::string IdOf(browser::IDomElement& element, int mark) {
    const std::string lang = "found-" + std::to_string(mark);
    if (!element.SetProperty("lang", lang)) return "(refused)";
    auto values = chromium.browser().Document()->EvaluateInEveryFrame(
        "(function () { const e = document.querySelector('[lang=\"" + lang +
        "\"]'); return e ? e.id : undefined; })()");
    return values.size() == 1 ? values[0] : "(" + std::to_string(values.size()) + " found)";
  }

  TestSite site;
  TestSite otherSite{OtherOrigin()};
  browser_test::HostedChromium chromium;
};

TEST_F(DomTest, ElementSpecsFindTheirElementsInEveryFrame) {
  std::string otherOrigin = otherSite.HttpUrl("/", "127.0.0.2");
  otherOrigin.pop_back();
  const std::string url = site.HttpUrl("/frames?other=" + otherOrigin);
  ASSERT_TRUE(chromium.Load(url));
  const struct {
    const char* spec;
    const char* id;  // "": none
  } cases[] = {
      {"top", "top"},
      {"  top  ", "top"},
      {"absent", ""},
      // Only in the frame of the page's origin, and only in the one of the other origin.
      {"inner-only", "inner-only"},
      {"far", "far"},
      {"span:class=remote", "far"},
      // Exact class names; a tag narrows the walk.
      {"class=box", "second"},
      {"div:class=box", "second"},
      {"p:class=box", "para"},
      {"div:class=box big", "top"},
      {"p:class<box", "para"},
      // The inner text, from its start or anywhere in it.
      {"innerText<Top text", "top"},
      {"div:innerText^ext her", "top"},
      {"span:innerText^away", "far"},
      {"a:innerText=Next page", "nextlink"},
      {"p:innerHtml=Inner words", "inner-only"},
      // By name exactly (the name's collection), or by the start of every element's name.
      {"name=q", "q-input"},
      {"name=query", ""},
      {"name<query", "more"},
      {"input:name^more", "more"},
      // Attributes as the markup writes them; quotes around a value are not part of it.
      {"title=\"Top title\"", "top"},
      {"href=/file/next.html", "nextlink"},
      // The index among all elements: html, head, meta, title, body, h1.
      {"sourceIndex=5", "heading"},
      {"h1:sourceIndex^5", "heading"},
      {"div:sourceIndex=5", ""},
      {"sourceIndex=5000", ""},
  };
  int mark = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto element = Find(c.spec);
    if (*c.id == '\0') {
      EXPECT_EQ(element, nullptr);
      continue;
    }
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(IdOf(*element, ++mark), c.id);
  }
  // The frame of the other origin is the second site's.
  size_t framed = 0;
  for (const auto& request : otherSite.Requests()) framed += request.path == "/frames/other";
  EXPECT_EQ(framed, 1u);
}

TEST_F(DomTest, ElementsTakeOnlyWhatTheyCanHold) {
  ASSERT_TRUE(chromium.Load(site.HttpUrl("/login")));
  auto choice = Find("choice");
  ASSERT_NE(choice, nullptr);
  EXPECT_EQ(choice->TagName(), "select");
  EXPECT_TRUE(choice->SetProperty("value", "b"));
  EXPECT_FALSE(choice->SetProperty("value", "no such option"));
  auto off = Find("off");
  ASSERT_NE(off, nullptr);
  EXPECT_TRUE(off->IsDisabled());
  EXPECT_FALSE(Find("go")->IsDisabled());
  EXPECT_FALSE(Find("user")->Submit());
}

}  // namespace
