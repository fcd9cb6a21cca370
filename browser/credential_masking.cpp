/*
 * Walks a raw header block line by line and rewrites each Authorization or Proxy-Authorization
 * line in place. It keeps the header name, the scheme word and any trailing carriage return, and
 * replaces the secret with a fixed mask.
 */
#include "browser/credential_masking.h"

#include <string_view>

#include "base/header_text.h"

namespace browser {

std::string HeaderBlockWithoutCredentials(std::string block) {
  size_t lineStart = 0;
  while (lineStart < block.size()) {
    size_t lineEnd = block.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = block.size();
    const std::string_view line(block.data() + lineStart, lineEnd - lineStart);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = TrimSpace(line.substr(0, colon));
      if (EqualsIgnoringCase(name, "Authorization") || EqualsIgnoringCase(name, "Proxy-Authorization")) {
        const std::string_view value = TrimSpace(line.substr(colon + 1));
        // A value of one word has no scheme to keep, so the whole word is masked.
        const std::string_view scheme = value.substr(0, value.find(' '));
        const std::string masked = std::string(line.substr(0, colon + 1)) + " " +
                                   (scheme.size() < value.size() ? std::string(scheme) + " " : "") + "********" +
                                   (line.ends_with('\r') ? "\r" : "");
        block.replace(lineStart, lineEnd - lineStart, masked);
        // The line's length changed, so its end moves to the end of the masked text:
        // "Authorization: Basic abc123" becomes "Authorization: Basic ********" and the scan
        // resumes after it.
        lineEnd = lineStart + masked.size();
      }
    }
    lineStart = lineEnd + 1;
  }
  return block;
}

}  // namespace browser
