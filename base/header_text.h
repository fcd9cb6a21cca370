#pragma once
// Reading raw HTTP header texts: lines cut at CR and LF, "name: value" pairs, ASCII
// case folding (header names are ASCII whatever the values hold).
#include <string>
#include <string_view>

// Without the given characters at either end.
std::string_view TrimCharacters(std::string_view text, std::string_view characters);
// Without white space at either end.
std::string_view TrimSpace(std::string_view text);
bool EqualsIgnoringCase(std::string_view left, std::string_view right);
std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);
// The decimal number ("1.1", "2") at the start of `text`; 0.0 when there is none.
double LeadingDecimal(std::string_view text);
// A line with a ':' after its first character: the trimmed texts either side of it.
bool SplitHeaderLine(std::string_view line, std::string_view& name, std::string_view& value);

// Calls `visit` with every piece of `text` between `separators`, empty pieces skipped.
template <typename Visit>
void ForEachToken(std::string_view text, std::string_view separators, Visit&& visit) {
  size_t at = 0;
  while ((at = text.find_first_not_of(separators, at)) != std::string_view::npos) {
    size_t stop = text.find_first_of(separators, at);
    if (stop == std::string_view::npos) stop = text.size();
    visit(text.substr(at, stop - at));
    at = stop;
  }
}

// The `index`-th piece of `text` between `separators`, empty pieces skipped; empty when
// there are fewer.
std::string_view NthToken(std::string_view text, std::string_view separators, size_t index);

template <typename Visit>
void ForEachLine(std::string_view text, Visit&& visit) {
  ForEachToken(text, "\r\n", visit);
}

// Calls `visit` with every piece between `separator`s, empty pieces included.
template <typename Visit>
void ForEachPiece(std::string_view text, char separator, Visit&& visit) {
  for (;;) {
    const size_t stop = text.find(separator);
    visit(text.substr(0, stop));
    if (stop == std::string_view::npos) return;
    text.remove_prefix(stop + 1);
  }
}

// Calls `visit(name, value)` for every "name: value" line of a header block.
template <typename Visit>
void ForEachHeaderLine(std::string_view text, Visit&& visit) {
  ForEachLine(text, [&](std::string_view line) {
    std::string_view name;
    std::string_view value;
    if (SplitHeaderLine(line, name, value)) visit(name, value);
  });
}
