/*
 * Converts header fields between three forms: the browser protocol's JSON object, "Name:
 * value\r\n" line blocks, and an ordered list of name/value pairs. FieldsOf cleans the JSON input.
 * HeaderLines renders a list as a block, and ParseHeaderBlock reads a block back. ApplyHeaderLines
 * merges a block into an existing list. Lookups match names without regard to case and return the
 * first match.
 */
#include "browser/header_fields.h"

#include <algorithm>

#include "base/header_text.h"

namespace browser {

HeaderFields FieldsOf(const Json* headers) {
  HeaderFields fields;
  if (headers == nullptr || !headers->is_object()) return fields;
  for (const auto& [rawName, rawValue] : headers->items()) {
    if (!rawValue.is_string()) continue;
    std::string name = rawName;
    // Removing CR, LF and ':' keeps a name from ending or splitting its rendered line; a name made
    // only of those characters is then empty and dropped.
    std::erase_if(name, [](char c) { return c == '\r' || c == '\n' || c == ':'; });
    if (name.empty()) continue;
    // Each LF-separated piece becomes its own field under the same name, e.g. "a=1\nb=2" gives two
    // fields.
    ForEachPiece(rawValue.get_ref<const std::string&>(), '\n', [&](std::string_view piece) {
      std::string value(piece);
      std::erase(value, '\r');
      fields.push_back(HeaderField{name, std::move(value)});
    });
  }
  return fields;
}

bool IsPseudoHeader(const std::string& name) { return !name.empty() && name[0] == ':'; }

std::string HeaderLines(const HeaderFields& fields) {
  std::string lines;
  for (const HeaderField& field : fields) {
    if (IsPseudoHeader(field.name) || EqualsIgnoringCase(field.name, "Host")) continue;
    lines += field.name + ": " + field.value + "\r\n";
  }
  return lines;
}

HeaderFields ParseHeaderBlock(std::string_view block) {
  HeaderFields fields;
  ForEachHeaderLine(block, [&](std::string_view name, std::string_view value) {
    fields.push_back(HeaderField{std::string(name), std::string(value)});
  });
  return fields;
}

void ApplyHeaderLines(HeaderFields& fields, std::string_view lines, net::HeaderMode mode) {
  ForEachHeaderLine(lines, [&](std::string_view name, std::string_view value) {
    const auto sameName = [&](const HeaderField& field) { return EqualsIgnoringCase(field.name, name); };
    const auto first = std::find_if(fields.begin(), fields.end(), sameName);
    // With kReplaceOrAdd the first match keeps its position and takes the new value, and later
    // same-named fields are removed. Any other mode, or no match, appends.
    if (mode == net::HeaderMode::kReplaceOrAdd && first != fields.end()) {
      first->value = std::string(value);
      // Starting after `first` keeps the replaced field while dropping every later duplicate.
      fields.erase(std::remove_if(std::next(first), fields.end(), sameName), fields.end());
      return;
    }
    fields.push_back(HeaderField{std::string(name), std::string(value)});
  });
}

const std::string* FindHeader(const HeaderFields& fields, std::string_view name) {
  for (const HeaderField& field : fields) {
    if (EqualsIgnoringCase(field.name, name)) return &field.value;
  }
  return nullptr;
}

std::string HttpVersion(const std::string& protocol) {
  const std::string lower = AsciiLower(protocol);
  if (lower == "h2") return "HTTP/2";
  if (lower.starts_with("h3") || lower.starts_with("quic")) return "HTTP/3";
  if (lower == "http/1.0") return "HTTP/1.0";
  return "HTTP/1.1";
}

}  // namespace browser
