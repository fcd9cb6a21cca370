/*
 * Turns a key command's text into a key code and modifier flags. The text is upper-cased first, so
 * a lone character gives its upper-case byte value. Otherwise each piece between "+" signs sets a
 * modifier, sets the key from one character, or sets it by looking the name up in the table.
 */
#include "script/key_spec.h"

#include <string>

#include "base/header_text.h"

namespace {

struct KeyName {
  const char* name;
  int keyCode;
};
constexpr KeyName kKeyNames[] = {
    {"ENTER", 13}, {"DEL", 46},    {"DELETE", 46}, {"BACKSPACE", 8},
    {"TAB", 9},    {"ESCAPE", 27}, {"PAGEUP", 33}, {"PAGEDOWN", 34},
};

// The byte is read as unsigned, so characters above 127 give codes 128 to 255, not negative ones.
int CodeOf(char c) { return static_cast<unsigned char>(c); }

}  // namespace

KeySpec ParseKeySpec(std::string_view text) {
  const std::string upper = AsciiUpper(text);
  KeySpec key;
  if (upper.size() == 1) {
    key.keyCode = CodeOf(upper[0]);
    return key;
  }
  ForEachToken(upper, "+", [&](std::string_view piece) {
    if (piece.size() == 1) {
      key.keyCode = CodeOf(piece[0]);
    } else if (piece == "CTRL") {
      key.ctrl = true;
    } else if (piece == "SHIFT") {
      key.shift = true;
    } else if (piece == "ALT") {
      key.alt = true;
    } else {
      for (const KeyName& name : kKeyNames) {
        if (piece == name.name) key.keyCode = name.keyCode;
      }
    }
  });
  return key;
}
