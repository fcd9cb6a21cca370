#pragma once
// Custom rules: regular-expression searches over response bodies that the controller
// configures per test, and their JSON file.
#include <string>
#include <string_view>
#include <vector>

#include "net/tracked_events.h"
#include "report/custom_rule.h"

namespace report {

// For every counted request with a body and every rule whose content-type pattern is
// found in its content type: appends the rule's matches in the body (up to its first
// zero byte) to `customRuleMatches`, even when there are none. Each pattern is compiled
// once; an invalid one produces nothing.
void RunCustomRules(const std::vector<CWinInetRequest*>& requests, const std::vector<CustomRule>& rules);

// The "_custom_rules.json" text: members named by the report's request numbers (requests
// with activity and status seen), each holding the request's results by rule name.
std::string FormatCustomRulesJson(const std::vector<CWinInetRequest*>& requests);

// Backslash, quote, slash, backspace, CR, LF, TAB and form feed escaped as the file
// writes them; other control characters as \u00XX.
std::string EscapeJsonText(std::string_view text);

}  // namespace report
