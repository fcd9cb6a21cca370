#pragma once
// Decimal integers read from texts that other programs wrote: header values, script
// arguments, page script results, file fields.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

struct LeadingInteger {
  int64_t value = 0;
  // Characters read, white space and sign included; what follows is left to the caller.
  size_t length = 0;
  // The digits went beyond int64: `value` is held at the nearest bound.
  bool clamped = false;
};

// The decimal integer at the start of `text`, read the way atoi reads it: white space,
// an optional sign, then digits. Nothing when no digit follows.
std::optional<LeadingInteger> ParseLeadingInteger(std::string_view text);

// The same integer held to int32, and 0 when there is none: what atoi gives, without its
// undefined behaviour on overflow.
int32_t LeadingInt32(std::string_view text);

// The whole of `text` as a decimal integer (optional '-', digits, nothing else); nothing
// for any other text or one beyond int64.
std::optional<int64_t> ParseWholeInteger(std::string_view text);

}  // namespace base
