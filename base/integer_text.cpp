#include "base/integer_text.h"

#include <algorithm>
#include <limits>

namespace base {
namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<LeadingInteger> ParseLeadingInteger(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && IsSpace(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  if (at == text.size() || !IsDigit(text[at])) return std::nullopt;
  // Gathered as a negative number, whose range reaches one further than the positive one.
  constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
  LeadingInteger result;
  int64_t value = 0;
  for (; at < text.size() && IsDigit(text[at]); ++at) {
    const int digit = text[at] - '0';
    if (value < (kLowest + digit) / 10) {
      result.clamped = true;
      value = kLowest;
    } else if (!result.clamped) {
      value = value * 10 - digit;
    }
  }
  if (!negative) {
    if (value == kLowest) {
      result.clamped = true;
      value = -std::numeric_limits<int64_t>::max();
    }
    value = -value;
  }
  result.value = value;
  result.length = at;
  return result;
}

int32_t LeadingInt32(std::string_view text) {
  const std::optional<LeadingInteger> number = ParseLeadingInteger(text);
  if (!number) return 0;
  return static_cast<int32_t>(
      std::clamp<int64_t>(number->value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

std::optional<int64_t> ParseWholeInteger(std::string_view text) {
  if (text.empty() || IsSpace(text[0]) || text[0] == '+') return std::nullopt;
  const std::optional<LeadingInteger> number = ParseLeadingInteger(text);
  if (!number || number->clamped || number->length != text.size()) return std::nullopt;
  return number->value;
}

}  // namespace base
