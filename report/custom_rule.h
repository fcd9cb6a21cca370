#pragma once
// A custom rule as the controller configures it: a name, a pattern for the content types
// it applies to and a regular expression searched in their bodies.
#include <string>

struct CustomRule {
  std::string name;
  std::string mimeType;
  std::string pattern;
};
