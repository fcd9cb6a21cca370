// The script file format, numbers, variables, conditions and the window size commands.
#include <gtest/gtest.h>

#include "script/script_engine.h"
#include "tests/script/script_harness.h"

namespace script_test {
namespace {

struct ParseCase {
  const char* name;
  std::string text;
  std::vector<std::vector<std::string>> steps;  // command, target, value
};

std::vector<std::vector<std::string>> Fields(const std::vector<ScriptStep>& steps) {
  std::vector<std::vector<std::string>> fields;
  for (const auto& step : steps) fields.push_back({step.command, step.target, step.value});
  return fields;
}

// Covers the line rules: CR, LF and CRLF each end a line, and blank or all-space lines yield no
// step. Leading spaces are trimmed, but a line that starts with a tab is dropped whole. Any run of
// tabs is one separator. The target is trimmed while the value keeps its spaces. An empty target
// also drops the value, and fields after the third are ignored.
TEST(ScriptParse, Lines) {
  const ParseCase cases[] = {
      {"crlf", "navigate\ta\r\nsleep\t1\r\n", {{"navigate", "a", ""}, {"sleep", "1", ""}}},
      {"lf", "navigate\ta\nsleep\t1\n", {{"navigate", "a", ""}, {"sleep", "1", ""}}},
      {"cr", "navigate\ta\rsleep\t1", {{"navigate", "a", ""}, {"sleep", "1", ""}}},
      {"blank lines and spaces", "\r\n\r\n   \n navigate\ta\n\n", {{"navigate", "a", ""}}},
      {"tab run is one separator", "navigate\t\t\thttp://x.test/", {{"navigate", "http://x.test/", ""}}},
      {"leading tab ignores the line", "\tnavigate\ta\nsleep\t1", {{"sleep", "1", ""}}},
      {"leading space is a step", " navigate\ta", {{"navigate", "a", ""}}},
      {"target trimmed, value kept", "setValue\t id=q \t two words  ", {{"setValue", "id=q", " two words  "}}},
      {"no value without target", "exec\t \tvalue", {{"exec", "", ""}}},
      {"further fields ignored", "a\tb\tc\td", {{"a", "b", "c"}}},
      {"line comment", "// navigate\ta\nsleep\t1", {{"sleep", "1", ""}}},
      {"asterisk line ignored", "* note\nsleep\t1", {{"sleep", "1", ""}}},
      {"block comment", "/*\nnavigate\ta\n*/\nsleep\t1", {{"sleep", "1", ""}}},
      {"one-line block comment lasts to the next asterisk line",
       "/* x */\nnavigate\ta\nsleep\t2\n*\nsleep\t1",
       {{"sleep", "1", ""}}},
      {"comment marker inside a line has no effect", "navigate\ta // b", {{"navigate", "a // b", ""}}},
  };
  for (const auto& c : cases) {
    // The case name is streamed into the failure message so a mismatch names its row.
    EXPECT_EQ(Fields(ParseScriptText(c.text)), c.steps) << c.name;
  }
}

// Scripts saved with a byte-order mark read as the same steps as plain UTF-8.
TEST(ScriptParse, ByteOrderMarks) {
  // The UTF-8 form every case must decode to. Its last two bytes are the "é" that the UTF-16
  // builder below writes as one unit.
  const std::string text = "navigate\thttp://example.test/caf\xC3\xA9\r\n";
  // Builds the same line as UTF-16 from its code points: the mark bytes for the chosen order come
  // first, then each character as two bytes. For 'n' (0x6E), high is 0 and low is 0x6E, giving 6E
  // 00 little endian and 00 6E big endian. Two bytes per character suffice only because every code
  // point here is below U+10000.
  auto utf16 = [&](bool bigEndian) {
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    // "é" is U+00E9; the rest is ASCII.
    for (char32_t c : std::u32string(U"navigate\thttp://example.test/caf\u00E9\r\n")) {
      const char high = static_cast<char>(c >> 8), low = static_cast<char>(c & 0xFF);
      bytes += bigEndian ? std::string{high, low} : std::string{low, high};
    }
    return bytes;
  };
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"none", text}, {"UTF-8", "\xEF\xBB\xBF" + text}, {"UTF-16 LE", utf16(false)}, {"UTF-16 BE", utf16(true)}};
  for (const auto& c : cases) {
    // Decoding and parsing are separate calls. The decoder removes the mark and turns UTF-16 into
    // UTF-8, so the parser sees identical text in all four cases.
    const std::optional<std::string> decoded = DecodeScriptText(c.bytes);
    ASSERT_TRUE(decoded.has_value()) << c.name;
    const std::vector<ScriptStep> steps = ParseScriptText(*decoded);
    ASSERT_EQ(steps.size(), 1u) << c.name;
    EXPECT_EQ(steps[0].command, "navigate") << c.name;
    EXPECT_EQ(steps[0].target, "http://example.test/caf\xC3\xA9") << c.name;
  }
  // The explicit length 7 is needed because the literal holds NUL bytes, which would end a plain C
  // string after the 'n'. Two mark bytes plus five leave an odd count, so the last unit is half,
  // and the decoder returns no value instead of dropping the stray byte.
  EXPECT_FALSE(DecodeScriptText(std::string("\xFF\xFEn\0a\0v", 7)).has_value()) << "half a UTF-16 unit";
}

// The cases show the rules: leading spaces are skipped, one optional sign is read, and digits are
// read up to the first non-digit. No digits gives 0, and values past the int32 range clamp to
// INT32_MAX or INT32_MIN. In "- 4" the space after the sign ends the number, so it yields 0.
TEST(ScriptParse, Integers) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {{"42", 42},
               {"  7", 7},
               {"-3", -3},
               {"+5", 5},
               {"12ab", 12},
               {"abc", 0},
               {"", 0},
               {"99999999999", INT32_MAX},
               {"-99999999999", INT32_MIN},
               {"- 4", 0}};
  for (const auto& c : cases) EXPECT_EQ(ParseScriptInteger(c.text), c.value) << c.text;
}

class ScriptLanguageTest : public ScriptTest {
 protected:
  // The base SetUp runs before the engine is made. Tests that need configuration read at creation
  // write it and then call CreateScriptEngine again, as ConditionsWithNestedSkippedBlocks does.
  void SetUp() override {
    ScriptTest::SetUp();
    CreateScriptEngine();
  }
  // Names of the custom rules the script added: markers of the steps that ran.
  std::vector<std::string> Markers() const {
    std::vector<std::string> names;
    // Names come out in the order the rules were added, so one comparison checks both which steps
    // ran and in what order.
    for (const auto& rule : engine->customRules) names.push_back(rule.name);
    return names;
  }
};

// Each variable is replaced across the whole text in list order. Trace: "%A%-%B%-%a%" becomes
// "x%B%y-%B%-%a%", then %B% turns both copies into 1. Had %B% been listed first, the %B% that %A%
// brings in would stay. Matching is case sensitive, so %a% is left alone, and %C% matches nothing.
TEST_F(ScriptLanguageTest, VariablesApplyInListOrder) {
  script->variables = {{"%A%", "x%B%y"}, {"%B%", "1"}, {"%C%", "never used"}};
  std::string text = "%A%-%B%-%a%";
  script->SubstituteVariables(text);
  EXPECT_EQ(text, "x1y-1-%a%");
}

TEST_F(ScriptLanguageTest, LoadVariablesSplitsAtTheFirstEqualsSign) {
  // The lines cover each rule. " a = b=c " splits at its first '=', and name and value are trimmed
  // to "a" and "b=c". A line with an empty name, no '=', or an empty value is dropped. The two b
  // lines leave one entry holding the later value. Names are stored as written, without percent
  // signs.
  WriteFile("vars.txt", " a = b=c \r\n=x\r\nnoequals\r\nempty=\r\nb=2\r\nb=3\n");
  // The sleep gives the script a step to queue. WindowSizeLimits shows that Run returns false for
  // a script that queues nothing.
  ASSERT_TRUE(Run("loadVariables\tvars.txt\nsleep\t1"));
  ASSERT_EQ(script->variables.size(), 2u);
  EXPECT_EQ(script->variables[0].name, "a");
  EXPECT_EQ(script->variables[0].value, "b=c");
  EXPECT_EQ(script->variables[1].name, "b");
  EXPECT_EQ(script->variables[1].value, "3");
}

TEST_F(ScriptLanguageTest, LoadFileSetsAVariableUsedByLaterSteps) {
  WriteFile("body.txt", "line1\r\nline2");
  // loadFile puts the whole file, line breaks included, into %BODY%. The later addCustomRule
  // target is substituted, and the part after '=' lands in the rule's mime type.
  ASSERT_TRUE(Run("loadFile\tbody.txt\t%BODY%\naddCustomRule\tr=%BODY%\tp\nsleep\t1"));
  ASSERT_EQ(engine->customRules.size(), 1u);
  EXPECT_EQ(engine->customRules[0].mimeType, "line1\r\nline2");
}

// Three forms of name are refused: one climbing with "..", an absolute path, and one with a ".."
// after a subfolder. With ignoreErrors 0, each refusal is logged, sets no variable and writes
// 88888 to the Result value, yet Run still returns true.
TEST_F(ScriptLanguageTest, ScriptNamedFilesStayInTheirFolder) {
  WriteFile("secret.txt", "s");
  for (const std::string& name :
       std::vector<std::string>{"../secret.txt", (storeDir / "secret.txt").string(), "sub/../secret.txt"}) {
    // Clearing the log lets LogHas see only this case's message.
    log.clear();
    EXPECT_TRUE(Run("ignoreErrors\t0\nloadFile\t" + name + "\t%S%\nsleep\t1")) << name;
    EXPECT_TRUE(LogHas("leaves the script's folder")) << name;
    EXPECT_TRUE(script->variables.empty()) << name;
    EXPECT_EQ(HandOffValue("Result"), 88888u);
  }
}

// With Cached 0 and Run 2: ifs inside a skipped block are counted, so the inner endif does not end
// the outer skip and the outer else runs. Target names ignore case ("RUN"), and an unknown target
// is false. A stray else skips to the next endif, and a surplus endif is ignored.
TEST_F(ScriptLanguageTest, ConditionsWithNestedSkippedBlocks) {
  WriteConfiguration("Cached", 0);
  WriteConfiguration("Run", 2);
  CreateScriptEngine();  // the run number is read when the engine is made
  const struct {
    const char* name;
    std::string script;
    std::vector<std::string> ran;
  } cases[] = {
      {"cached 1 skipped, its nested blocks too",
       "if\tcached\t1\n"
       "addCustomRule\tno1=t\tp\n"
       "if\trun\t2\nelse\nendif\n"
       "addCustomRule\tno2=t\tp\n"
       "else\n"
       "addCustomRule\tyes1=t\tp\n"
       "endif\n"
       "addCustomRule\tyes2=t\tp\n",
       {"yes1", "yes2"}},
      {"taken branch skips its else",
       "if\tcached\t0\naddCustomRule\tyes=t\tp\nelse\naddCustomRule\tno=t\tp\nendif\naddCustomRule\tafter=t\tp\n",
       {"yes", "after"}},
      {"run condition",
       "if\tRUN\t2\naddCustomRule\tyes=t\tp\nendif\nif\trun\t3\naddCustomRule\tno=t\tp\nendif\n",
       {"yes"}},
      {"unknown target is false",
       "if\tother\t0\naddCustomRule\tno=t\tp\nendif\naddCustomRule\tafter=t\tp\n",
       {"after"}},
      {"else without if skips to endif, extra endif does nothing",
       "else\naddCustomRule\tno=t\tp\nendif\nendif\naddCustomRule\tafter=t\tp\n",
       {"after"}},
  };
  for (const auto& c : cases) {
    // Rules from the previous case are removed so Markers shows only this case's steps.
    engine->customRules.clear();
    Run(c.script);
    EXPECT_EQ(Markers(), c.ran) << c.name;
    // Result stays 0 in every case: none of these layouts counts as a script error.
    EXPECT_EQ(HandOffValue("Result"), 0u) << c.name;
  }
}

// Unlike the run number, Cached is written after the engine exists and is still seen, because
// LoadScript reads it.
TEST_F(ScriptLanguageTest, CachedIsReadWhenTheScriptIsLoaded) {
  WriteConfiguration("Cached", 1);
  EXPECT_TRUE(script->LoadScript(WriteFile("s.txt", "if\tcached\t1\nendif")));
  EXPECT_EQ(engine->cached, 1);
}

// The cases bracket the limits: 51 and 2499 resize, while 50, 2500 and a negative width do not.
// Both commands are checked, and the command name ignores case.
TEST_F(ScriptLanguageTest, WindowSizeLimits) {
  windows.contentWindow = 100;  // the top window is then a live window
  const struct {
    const char* line;
    bool resized;
  } cases[] = {
      {"setbrowsersize\t51\t51", true},   {"setviewportsize\t1024\t768", true},  {"setviewportsize\t2500\t800", false},
      {"setbrowsersize\t50\t800", false}, {"setbrowsersize\t-1024\t800", false}, {"SETBROWSERSIZE\t800\t2499", true},
  };
  for (const auto& c : cases) {
    // Placements and log are cleared so each case counts only its own resize.
    windows.placements.clear();
    log.clear();
    // A script of window size commands only queues nothing and ends at once.
    EXPECT_FALSE(Run(c.line)) << c.line;
    EXPECT_EQ(windows.placements.size(), c.resized ? 1u : 0u) << c.line;
    EXPECT_EQ(HandOffValue("Script Steps"), 0u);
  }
}

// A script that cannot run is a failed test, never a success with no records.
TEST_F(ScriptLanguageTest, UnreadableOrEmptyScriptEndsAtOnceAsAScriptError) {
  // The folder exists, so the case tests a path that is present but is not a file.
  std::filesystem::create_directories(storeDir / "a folder");
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"missing", (storeDir / "absent.txt").string()},
      {"empty", WriteFile("empty.txt", "")},
      {"only comments and blank lines", WriteFile("comments.txt", "// nothing\r\n\r\n/*\r\nnavigate\ta\r\n*/\r\n")},
      {"a folder", (storeDir / "a folder").string()},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(script->RunScript(c.path)) << c.name;
    EXPECT_EQ(HandOffValue("Result"), 88888u) << c.name;
    EXPECT_EQ(HandOffValue("Script Steps"), 0u) << c.name;
    EXPECT_FALSE(engine->scripted) << c.name;
  }
}

}  // namespace
}  // namespace script_test
