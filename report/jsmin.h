#pragma once
// JavaScript minification by the classic JSMin rules: comments go, runs of white space
// shrink to the one character that keeps tokens apart, strings and regular expression
// literals stay as written.
#include <optional>
#include <string>
#include <string_view>

namespace report {

// Nothing when the script has an unterminated comment, string or regular expression.
std::optional<std::string> MinifyJavaScript(std::string_view script);

}  // namespace report
