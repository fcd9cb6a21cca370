#pragma once
// The text that names an element of the page (the "DOM Element ID" setting, a script
// command's target): "[tag:]attribute<separator>value" or a bare id. Separators: "=" and
// "'" compare exactly, "<" compares the start, "^" looks for the value inside; the
// earliest separator wins.
#include <string>
#include <string_view>

#include "browser/browser.h"

struct ElementSpec {
  std::string tag;  // empty: any tag
  std::string attribute = "id";
  std::string value;
  browser::MatchMode mode = browser::MatchMode::Exact;
};

// The value is trimmed of white space and then of double quotes at both ends; the
// attribute of white space.
ElementSpec ParseElementSpec(std::string_view spec);
