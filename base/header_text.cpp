#include "base/header_text.h"

#include <charconv>

namespace {

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

}  // namespace

std::string_view TrimCharacters(std::string_view text, std::string_view characters) {
  const size_t first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

std::string_view TrimSpace(std::string_view text) { return TrimCharacters(text, " \t\r\n\v\f"); }

bool EqualsIgnoringCase(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  for (size_t i = 0; i < left.size(); ++i) {
    if (FoldAscii(left[i]) != FoldAscii(right[i])) return false;
  }
  return true;
}

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = FoldAscii(c);
  return lower;
}

std::string AsciiUpper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

double LeadingDecimal(std::string_view text) {
  double value = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  return value;
}

bool SplitHeaderLine(std::string_view line, std::string_view& name, std::string_view& value) {
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  name = TrimSpace(line.substr(0, colon));
  value = TrimSpace(line.substr(colon + 1));
  return true;
}

std::string_view NthToken(std::string_view text, std::string_view separators, size_t index) {
  std::string_view found;
  size_t seen = 0;
  ForEachToken(text, separators, [&](std::string_view token) {
    if (seen++ == index) found = token;
  });
  return found;
}
