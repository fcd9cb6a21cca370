/*
 * Compiles each custom rule's two regular expressions once per call, applies them to the stored
 * bodies of qualifying requests, and serialises the collected matches as JSON keyed by the
 * report's request numbers.
 */
#include "report/custom_rules.h"

#include <cstdio>
#include <cstring>

#include "net/text_encoding.h"
#include "platform/regex.h"
#include "report/result_files.h"
#include "report/veltrane_reporting.h"

namespace report {
namespace {

struct CompiledRule {
  // Points into the caller's rules vector, so compiled rules are valid only for the duration of
  // RunCustomRules.
  const CustomRule* rule;
  platform::Regex contentType;
  platform::Regex body;
};

}  // namespace

void RunCustomRules(const std::vector<CWinInetRequest*>& requests, const std::vector<CustomRule>& rules) {
  if (rules.empty()) return;
  std::vector<CompiledRule> compiled;
  compiled.reserve(rules.size());
  for (const CustomRule& rule : rules) {
    compiled.push_back({&rule, platform::Regex(rule.mimeType), platform::Regex(rule.pattern)});
  }
  for (CWinInetRequest* request : requests) {
    if (request->ignored || !request->statusSeen || request->bodyLength == 0) continue;
    const std::string_view whole = std::string_view(request->body).substr(0, request->bodyLength);
    // find returns npos when the body has no zero byte, and substr then keeps the whole
    // length-limited text.
    const std::string_view body = whole.substr(0, whole.find('\0'));
    for (const CompiledRule& rule : compiled) {
      // A rule with an unusable body pattern is skipped for every request, leaving no entry at
      // all.
      if (!rule.contentType.Matches(request->contentType) || !rule.body.IsValid()) continue;
      const platform::Regex::Found found = rule.body.FindAll(body);
      // An entry is added even when count is zero, so every applicable rule appears in the JSON.
      request->customRuleMatches.push_back({rule.rule->name, Utf8FromRaw(found.first), found.count});
    }
  }
}

std::string EscapeJsonText(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '"': escaped += "\\\""; break;
      case '/': escaped += "\\/"; break;
      case '\b': escaped += "\\b"; break;
      case '\r': escaped += "\\r"; break;
      case '\n': escaped += "\\n"; break;
      case '\t': escaped += "\\t"; break;
      case '\f': escaped += "\\f"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char code[8];
          std::snprintf(code, sizeof(code), "\\u%04x", static_cast<unsigned>(c));
          escaped += code;
        } else {
          escaped += c;
        }
    }
  }
  return escaped;
}

std::string FormatCustomRulesJson(const std::vector<CWinInetRequest*>& requests) {
  std::string json = "{";
  int number = 0;
  bool firstRequest = true;
  for (const CWinInetRequest* request : requests) {
    if (!request->activitySeen || !request->statusSeen) continue;
    // Counted before the match check so keys follow the report's numbering: if only the first and
    // third counted requests have matches, the object holds members "1" and "3".
    ++number;
    if (request->customRuleMatches.empty()) continue;
    if (!firstRequest) json += ',';
    firstRequest = false;
    json += '"' + std::to_string(number) + "\":{";
    bool firstRule = true;
    for (const CustomRuleMatch& match : request->customRuleMatches) {
      if (!firstRule) json += ',';
      firstRule = false;
      json += '"' + EscapeJsonText(match.name) + "\":{\"value\":\"" + EscapeJsonText(match.value) +
              "\",\"count\":" + std::to_string(match.count) + '}';
    }
    json += '}';
  }
  json += '}';
  return json;
}

}  // namespace report

void CVeltraneReporting::SaveCustomRules(const std::string& path) {
  report::WriteNewFile(path, report::FormatCustomRulesJson(WinInetRequests()));
}
