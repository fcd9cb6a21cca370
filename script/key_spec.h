#pragma once
// The key of a key command: one character ("a" and "A" are both 65), or pieces joined by
// "+" ("CTRL+SHIFT+S"), each a modifier (CTRL, SHIFT, ALT), a key name (ENTER, TAB, ...)
// or one character; a later key replaces an earlier one, other pieces are ignored.
#include <string_view>

struct KeySpec {
  int keyCode = 0;  // 0: no key, nothing is fired
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
};

KeySpec ParseKeySpec(std::string_view text);
