/*
 * Tests custom rules, each a name, a content-type pattern and a body pattern. RunCustomRules
 * stores per-request matches in customRuleMatches, and FormatCustomRulesJson writes them keyed by
 * the request's report number. The cases cover type matching that ignores case, unseen requests
 * being skipped and left unnumbered, bad patterns being skipped, bodies ending at their first zero
 * byte, a time limit on runaway patterns, and JSON escaping.
 */
#include "report/custom_rules.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/report/page_fixture.h"

namespace {

using page_fixture::Page;

TEST(CustomRules, WordTwiceInTheHtmlOfRequestOne) {
  Page page;
  page.Add({.headers = "Content-Type: text/html\r\n", .body = "<p>Ads here</p><div class=\"ads\">"});
  page.Add({.headers = "Content-Type: image/gif\r\n", .body = "GIF89a ads"});
  // The body pattern matches "Ads" and "ads" whole words regardless of case, so the value is the
  // first match and the count is 2; the GIF's type does not match "html", so it is not searched.
  report::RunCustomRules(page.requests, {{"ads", "html", "\\bads\\b"}});
  ASSERT_EQ(page.requests[0]->customRuleMatches.size(), 1u);
  EXPECT_TRUE(page.requests[1]->customRuleMatches.empty());
  // A request without matches is left out of the object, so only request 1 appears.
  EXPECT_EQ(report::FormatCustomRulesJson(page.requests), R"({"1":{"ads":{"value":"Ads","count":2}}})");
}

TEST(CustomRules, NumbersFollowTheReportAndResultsKeepRuleOrder) {
  Page page;
  page.Add({.headers = "Content-Type: text/css\r\n", .body = "a{}"});
  CWinInetRequest* unseen = page.Add({.headers = "Content-Type: text/css\r\n", .body = "b{}"});
  unseen->statusSeen = false;  // not numbered, not searched
  page.Add({.headers = "Content-Type: text/javascript\r\n", .body = "var x = 1; var y = 2;"});
  // The unseen request is not counted, so the script request becomes number 2; the CSS request
  // matches neither type and is omitted. The "none" rule matches the type but not the body, so it
  // still appears with an empty value and count 0, after "vars" in rule order.
  report::RunCustomRules(page.requests, {{"vars", "javascript", "var \\w"}, {"none", "script", "zzz"}});
  EXPECT_TRUE(unseen->customRuleMatches.empty());
  EXPECT_EQ(report::FormatCustomRulesJson(page.requests),
            R"({"2":{"vars":{"value":"var x","count":2},"none":{"value":"","count":0}}})");
}

TEST(CustomRules, NoMatchingContentTypeGivesAnEmptyObject) {
  Page page;
  page.Add({.headers = "Content-Type: text/html\r\n", .body = "<html>"});
  // The type pattern is a regular expression, so "^image/" must match from the start of the type.
  report::RunCustomRules(page.requests, {{"img", "^image/", "."}});
  EXPECT_EQ(report::FormatCustomRulesJson(page.requests), "{}");
}

TEST(CustomRules, InvalidPatternProducesNothingAndOthersGoOn) {
  Page page;
  page.Add({.headers = "Content-Type: text/html\r\n", .body = "abc"});
  // "a(" is a bad body pattern and "(" a bad type pattern; both yield no match, while "HTML" still
  // matches text/html.
  report::RunCustomRules(page.requests, {{"bad body", "html", "a("}, {"bad type", "(", "a"}, {"good", "HTML", "b"}});
  ASSERT_EQ(page.requests[0]->customRuleMatches.size(), 1u);
  EXPECT_EQ(page.requests[0]->customRuleMatches[0].name, "good");
}

TEST(CustomRules, BodyIsSearchedUpToItsFirstZeroByte) {
  Page page;
  // The 11-byte body holds a zero byte after "key key", so only the two keys before it are
  // counted.
  page.Add({.headers = "Content-Type: text/plain\r\n", .body = std::string("key key\0key", 11)});
  report::RunCustomRules(page.requests, {{"k", "text", "key"}});
  EXPECT_EQ(page.requests[0]->customRuleMatches[0].count, 2);
}

TEST(CustomRules, CatastrophicPatternOnTenMegabytesEndsWithinASecond) {
  Page page;
  // The body is 10 MiB of 'a' after a short tag, which is enough to make a backtracking pattern
  // run for a very long time.
  page.Add({.headers = "Content-Type: text/html\r\n", .body = "<b>x</b>" + std::string(10 << 20, 'a')});
  const auto started = std::chrono::steady_clock::now();
  // "(a+)+b" backtracks exponentially on a run of 'a' with no 'b'. All three rules together must
  // still finish within a second, with the searches cut short rather than the rules skipped.
  report::RunCustomRules(page.requests,
                         {{"tag", "html", "<b>"}, {"boom", "html", "(a+)+b"}, {"slow", "html", "(<b>)|.*.*=.*"}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  const auto& matches = page.requests[0]->customRuleMatches;
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0].count, 1);
  EXPECT_EQ(matches[1].count, 0);
  EXPECT_EQ(matches[2].count, 1);  // found before the search was cut short
  EXPECT_EQ(matches[2].value, "<b>");
}

TEST(CustomRules, Escaping) {
  struct Case {
    const char* text;
    const char* escaped;
  };
  const Case cases[] = {
      {"a\\b", "a\\\\b"},           {"say \"hi\"", "say \\\"hi\\\""},
      {"</script>", "<\\/script>"}, {"\b\r\n\t\f", "\\b\\r\\n\\t\\f"},
      {"\x01", "\\u0001"},          {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(report::EscapeJsonText(c.text), c.escaped) << c.text;
}

TEST(CustomRules, NamesAndValuesAreEscapedInTheFile) {
  Page page;
  page.Add({.headers = "Content-Type: text/html\r\n", .body = "x=\"1\"/"});
  report::RunCustomRules(page.requests, {{"q\"uote", "html", "\"1\"/"}});
  // Both the rule name and the matched value are escaped, including the slash as \/.
  EXPECT_EQ(report::FormatCustomRulesJson(page.requests), R"({"1":{"q\"uote":{"value":"\"1\"\/","count":1}}})");
}

}  // namespace
