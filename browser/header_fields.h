#pragma once
// Header fields as the browser's protocol gives them and as a header block carries them.
#include <string>
#include <string_view>
#include <vector>

#include "browser/devtools_session.h"
#include "net/request_services.h"

namespace browser {

struct HeaderField {
  std::string name;
  std::string value;
  bool operator==(const HeaderField&) const = default;
};
using HeaderFields = std::vector<HeaderField>;

// Multi-valued headers come joined by LF; each value becomes a line of its own, and no
// CR or LF survives into a header block.
HeaderFields FieldsOf(const Json* headers);
// HTTP/2 pseudo-headers (":path") are not lines of a header block.
bool IsPseudoHeader(const std::string& name);
// The fields as "Name: value\r\n" lines, without pseudo-headers and Host.
std::string HeaderLines(const HeaderFields& fields);
HeaderFields ParseHeaderBlock(std::string_view block);
// Adds the lines' fields, or replaces the fields of their names (`kReplaceOrAdd`).
void ApplyHeaderLines(HeaderFields& fields, std::string_view lines, net::HeaderMode mode);
// The first field of that name, whatever its case; null when none.
const std::string* FindHeader(const HeaderFields& fields, std::string_view name);
// The status line's version for the protocol the browser names ("h2", "http/1.1").
std::string HttpVersion(const std::string& protocol);

}  // namespace browser
