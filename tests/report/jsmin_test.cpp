/*
 * Runs report::MinifyJavaScript over a table of scripts and compares each output whole, then
 * checks that inputs left open give no result. Because every byte is compared, the expected
 * strings fix which spaces and line breaks survive: one space is kept only where two words or two
 * like signs would merge, and strings, templates and regex literals pass through untouched.
 */
#include "report/jsmin.h"

#include <gtest/gtest.h>

namespace {

// One table row: name labels failures, script is the input, and minified is the exact expected
// output.
struct MinifyCase {
  const char* name;
  const char* script;
  const char* minified;
};

class JsMin : public testing::TestWithParam<MinifyCase> {};

// Like the classic tool, the output starts with the line feed the input is taken to follow.
TEST_P(JsMin, Minifies) {
  const auto result = report::MinifyJavaScript(GetParam().script);
  ASSERT_TRUE(result.has_value()) << GetParam().name;
  EXPECT_EQ(*result, GetParam().minified) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsMin,
    testing::Values(MinifyCase{"spaces", "var  a = 1 ;\n\n  var b=2;", "\nvar a=1;var b=2;"},
                    MinifyCase{"comments", "// lead\nvar a = 1; /* block\n comment */ var b;", "\nvar a=1;var b;"},
                    MinifyCase{"strings kept", "x = \"a  /* b */  c\" + 'd // e';", "\nx=\"a  /* b */  c\"+'d // e';"},
                    MinifyCase{"template kept", "x = `a  b`;", "\nx=`a  b`;"},
                    MinifyCase{"escaped quote", "s = 'it\\'s  ok';", "\ns='it\\'s  ok';"},
                    MinifyCase{"regex kept", "r = /a  b[/]\\/ c/g;", "\nr=/a  b[/]\\/ c/g;"},
                    MinifyCase{"division", "x = a / b / c;", "\nx=a/b/c;"},
                    MinifyCase{"plus plus", "x = a + ++b; y = a - -b;", "\nx=a+ ++b;y=a- -b;"},
                    MinifyCase{"line break kept between words", "return\nx", "\nreturn\nx"},
                    MinifyCase{"CR LF", "a\r\n{\r\nb\r\n}", "\na\n{b}"},
                    MinifyCase{"byte order mark", "\xEF\xBB\xBFvar a;", "\nvar a;"},
                    MinifyCase{"control characters", "var\ta\x01=1;", "\nvar a=1;"}));

TEST(JsMin, UnterminatedInputFails) {
  // An unclosed string, block comment, regex class or regex inside parentheses must each fail
  // rather than return partial output.
  for (const char* script : {"a = 'open", "/* never closed", "x = /[abc/", "x = (/abc"}) {
    EXPECT_FALSE(report::MinifyJavaScript(script).has_value()) << script;
  }
}

}  // namespace
