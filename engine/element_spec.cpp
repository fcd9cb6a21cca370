/*
 * Splits an element spec into tag, attribute, value and match mode at its separator; a spec
 * without one is taken whole as an id value.
 */
#include "engine/element_spec.h"

#include "base/header_text.h"

ElementSpec ParseElementSpec(std::string_view spec) {
  ElementSpec parsed;
  // Kept as the value when no separator is found: " main " gives id "main", compared exactly.
  parsed.value = std::string(TrimSpace(spec));
  size_t separator = spec.find('=');
  if (separator == std::string_view::npos) separator = spec.find('\'');
  const size_t lessThan = spec.find('<');
  // A "<" or "^" before the separator found so far takes its place and sets the mode: "a:href^x=y"
  // gives tag "a", attribute "href", value "x=y", Contains.
  if (lessThan != std::string_view::npos && (separator == std::string_view::npos || lessThan < separator)) {
    separator = lessThan;
    parsed.mode = browser::MatchMode::StartsWith;
  }
  const size_t caret = spec.find('^');
  if (caret != std::string_view::npos && (separator == std::string_view::npos || caret < separator)) {
    separator = caret;
    parsed.mode = browser::MatchMode::Contains;
  }
  if (separator == std::string_view::npos) return parsed;
  std::string_view attribute = spec.substr(0, separator);
  parsed.value = std::string(TrimCharacters(TrimSpace(spec.substr(separator + 1)), "\""));
  // The tag is everything before the attribute part's first colon, untrimmed.
  if (const size_t colon = attribute.find(':'); colon != std::string_view::npos) {
    parsed.tag = std::string(attribute.substr(0, colon));
    attribute = attribute.substr(colon + 1);
  }
  parsed.attribute = std::string(TrimSpace(attribute));
  return parsed;
}
