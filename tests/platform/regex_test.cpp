#include "platform/regex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using platform::Regex;

struct MatchCase {
  const char* pattern;
  Regex::Scope scope;
  const char* text;
  bool matches;
};

class RegexMatches : public testing::TestWithParam<MatchCase> {};

TEST_P(RegexMatches, AsEcmaScriptWithoutCase) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(Regex(c.pattern, c.scope).Matches(c.text), c.matches) << c.pattern << " on " << c.text;
}

constexpr auto kAnywhere = Regex::Scope::kAnywhere;
constexpr auto kWhole = Regex::Scope::kWholeText;

INSTANTIATE_TEST_SUITE_P(Table, RegexMatches,
                         testing::Values(MatchCase{"html", kAnywhere, "text/HTML", true},
                                         MatchCase{"^text/", kAnywhere, "application/text/x", false},
                                         MatchCase{".*\\.example\\.com", kWhole, "CDN.Example.com", true},
                                         MatchCase{"example", kWhole, "www.example.com", false},
                                         MatchCase{"ab$", kAnywhere, "ab\n", false},   // $ only at the very end
                                         MatchCase{"a.b", kAnywhere, "a\rb", false},   // '.' stops at CR
                                         MatchCase{"[^]", kAnywhere, "\n", true},      // [^] is any character
                                         MatchCase{"x[]y", kAnywhere, "xy", false},    // [] matches nothing
                                         MatchCase{"\\u0041", kAnywhere, "a", true},   // \u escapes
                                         MatchCase{"(a)|\\1b", kAnywhere, "b", true},  // unset group matches empty
                                         MatchCase{"(unclosed", kAnywhere, "(unclosed", false},
                                         MatchCase{"*", kWhole, "*", false}));

TEST(Regex, InvalidPatternMatchesNothingAndFindsNothing) {
  const Regex regex("a[");
  EXPECT_FALSE(regex.IsValid());
  EXPECT_FALSE(regex.Matches("a["));
  EXPECT_EQ(regex.FindAll("a[a[").count, 0);
}

struct FindCase {
  const char* pattern;
  std::string text;
  int32_t count;
  const char* first;
};

class RegexFindAll : public testing::TestWithParam<FindCase> {};

TEST_P(RegexFindAll, CountsNonOverlappingMatches) {
  const FindCase& c = GetParam();
  const Regex::Found found = Regex(c.pattern).FindAll(c.text);
  EXPECT_EQ(found.count, c.count) << c.pattern;
  EXPECT_EQ(found.first, c.first) << c.pattern;
  EXPECT_TRUE(found.complete);
}

INSTANTIATE_TEST_SUITE_P(Table, RegexFindAll,
                         testing::Values(FindCase{"ad", "Ad bad adad", 4, "Ad"}, FindCase{"aa", "aaaaa", 2, "aa"},
                                         FindCase{"x*", "xxa", 3, "xx"},  // "xx", then empty at 2 and 3
                                         FindCase{"b", "aaa", 0, ""}, FindCase{"a", std::string("a\0a", 3), 2, "a"}));

TEST(Regex, CatastrophicPatternOnLargeTextEndsQuickly) {
  const std::string text = std::string(10 << 20, 'a') + "!";
  for (const char* pattern : {"(a+)+b", "(a|aa)*c", ".*.*=.*", "([a-z]+)*[0-9]"}) {
    const auto started = std::chrono::steady_clock::now();
    const Regex::Found found = Regex(pattern).FindAll(text);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_LT(elapsed, std::chrono::seconds(1)) << pattern;
    EXPECT_EQ(found.count, 0) << pattern;
  }
}

TEST(Regex, LimitsKeepTheMatchesFoundSoFar) {
  // Every "a" matches; the quadratic tail then hits a limit or the budget.
  const std::string text = "aaa" + std::string(4 << 20, 'b');
  const Regex::Found found = Regex("a|b*b*c").FindAll(text, std::chrono::milliseconds(50));
  EXPECT_EQ(found.count, 3);
  EXPECT_EQ(found.first, "a");
  EXPECT_FALSE(found.complete);
}

}  // namespace
