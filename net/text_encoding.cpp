/*
 * Turns arbitrary bytes into valid UTF-8. DecodeSequence checks whether one well-formed UTF-8
 * sequence starts at a given position, and Utf8FromRaw copies such sequences unchanged while
 * re-encoding each other byte as a two-byte Latin-1 character.
 */
#include "net/text_encoding.h"

#include <cstdint>

namespace {

// Length of the valid UTF-8 sequence at `at`, or 0 when the bytes there are not one.
size_t DecodeSequence(std::string_view text, size_t at, char32_t& out) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[at + i]); };
  const uint8_t lead = byte(0);
  size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the input is invalid, so only its lead byte gets
  // re-encoded.
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // This rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), values above
  // U+10FFFF and UTF-16 surrogate halves.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  out = value;
  return length;
}

}  // namespace

std::string Utf8FromRaw(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    char32_t value = 0;
    const size_t length = DecodeSequence(bytes, at, value);
    if (length != 0) {
      text.append(bytes.substr(at, length));
      at += length;
      continue;
    }
    const auto latin1 = static_cast<uint8_t>(bytes[at++]);
    // Example: a stray byte 0xE9 becomes 0xC3 0xA9 (0xC0|3, 0x80|0x29), which is U+00E9. The
    // output can reach twice the input length.
    text.push_back(static_cast<char>(0xC0 | (latin1 >> 6)));
    text.push_back(static_cast<char>(0x80 | (latin1 & 0x3F)));
  }
  return text;
}
