// The element spec's parts (the engine's search hands them on: engine_object_test.cpp).
#include <gtest/gtest.h>

#include "engine/element_spec.h"

namespace engine_test {
namespace {

using browser::MatchMode;

TEST(ElementSpecTest, Parts) {
  const struct {
    const char* spec;
    const char* tag;
    const char* attribute;
    const char* value;
    MatchMode mode;
  } cases[] = {
      {"  submit  ", "", "id", "submit", MatchMode::Exact},
      {"name=q", "", "name", "q", MatchMode::Exact},
      {"name'q", "", "name", "q", MatchMode::Exact},
      {"innerText<Next", "", "innerText", "Next", MatchMode::StartsWith},
      {"innerText^ext pa", "", "innerText", "ext pa", MatchMode::Contains},
      {"div:class=box big", "div", "class", "box big", MatchMode::Exact},
      {" title = \"Top title\" ", "", "title", "Top title", MatchMode::Exact},
      {"title=\"\"", "", "title", "", MatchMode::Exact},
      // The earliest separator wins, whichever it is.
      {"href<a=b", "", "href", "a=b", MatchMode::StartsWith},
      {"href^x<y=z", "", "href", "x<y=z", MatchMode::Contains},
      {"value=a<b^c", "", "value", "a<b^c", MatchMode::Exact},
      // An equals sign comes before an apostrophe only when there is one.
      {"title'it's=1", "", "title'it's", "1", MatchMode::Exact},
      {"sourceIndex=12", "", "sourceIndex", "12", MatchMode::Exact},
      {"a:b:c=d", "a", "b:c", "d", MatchMode::Exact},
      {"", "", "id", "", MatchMode::Exact},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    ElementSpec parsed = ParseElementSpec(c.spec);
    EXPECT_EQ(parsed.tag, c.tag);
    EXPECT_EQ(parsed.attribute, c.attribute);
    EXPECT_EQ(parsed.value, c.value);
    EXPECT_EQ(parsed.mode, c.mode);
  }
}

}  // namespace
}  // namespace engine_test
