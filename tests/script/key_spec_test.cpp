// The key of a key command.
#include <gtest/gtest.h>

#include "script/key_spec.h"

namespace {

TEST(KeySpecTest, Keys) {
  const struct {
    const char* text;
    int keyCode;
    bool ctrl, alt, shift;
  } cases[] = {
      {"a", 65, false, false, false},
      {"A", 65, false, false, false},
      {"1", 49, false, false, false},
      {"+", 43, false, false, false},
      {"CTRL+SHIFT+S", 83, true, false, true},
      {"ctrl+alt+delete", 46, true, true, false},
      {"Alt+Del", 46, false, true, false},
      {"ENTER", 13, false, false, false},
      {"backspace", 8, false, false, false},
      {"TAB", 9, false, false, false},
      {"Escape", 27, false, false, false},
      {"PageUp", 33, false, false, false},
      {"PAGEDOWN", 34, false, false, false},
      // A modifier alone, a name not in the table: no key.
      {"CTRL", 0, true, false, false},
      {"F5", 0, false, false, false},
      {"", 0, false, false, false},
      // Runs of plus signs separate; a later key replaces an earlier one.
      {"shift++x", 88, false, false, true},
      {"A+B", 66, false, false, false},
      {"TAB+X+PAGEUP", 33, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    KeySpec key = ParseKeySpec(c.text);
    EXPECT_EQ(key.keyCode, c.keyCode);
    EXPECT_EQ(key.ctrl, c.ctrl);
    EXPECT_EQ(key.alt, c.alt);
    EXPECT_EQ(key.shift, c.shift);
  }
}

}  // namespace
