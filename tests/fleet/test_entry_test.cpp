/*
 * Checks how a queued test entry, a set of named text fields, becomes either a TestRequest or a
 * refusal carrying a result code and a reason. It also checks how a command-line setting becomes
 * such a field, how a result survives a round trip through stream fields and through JSON, and how
 * a redis URL is parsed without its password showing in any text. In the cases, 12005 covers most
 * entry and setting errors, 12006 an unmeasured URL scheme, and 88888 scripts with no usable step
 * or form.
 */
#include "fleet/test_entry.h"

#include <gtest/gtest.h>

#include "fleet/redis_connection.h"

namespace fleet {
namespace {

// One case: the entry's fields, and either 0 for an entry that must parse or the code and reason
// fragment that its refusal must carry.
struct EntryCase {
  const char* name;
  Fields fields;
  int32_t resultCode;  // 0: the entry is run
  const char* reason;  // part of the refusal's reason
};

class EntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryTest, RunsOrRefusesWithTheHandOffsCode) {
  const EntryCase& entry = GetParam();
  Refusal refusal;
  // The id is passed apart from the fields and must come back unchanged in the request.
  const std::optional<TestRequest> test = ParseTestEntry("1-0", entry.fields, refusal);
  if (entry.resultCode == 0) {
    ASSERT_TRUE(test) << refusal.reason;
    EXPECT_EQ(test->id, "1-0");
  } else {
    ASSERT_FALSE(test);
    EXPECT_EQ(refusal.resultCode, entry.resultCode);
    EXPECT_NE(refusal.reason.find(entry.reason), std::string::npos) << refusal.reason;
  }
}

// The naming lambda names each instance after its case, so a failure reads as
// Entries/EntryTest.TooLong rather than by index. TooLong adds 8200 characters to the 9-character
// prefix, 8209 in all, past the 8191 in the reason. DwordOutOfRange uses 4294967296, one more than
// the largest 32-bit value.
INSTANTIATE_TEST_SUITE_P(
    Entries, EntryTest,
    ::testing::Values(
        EntryCase{"Url", {{"url", "http://127.0.0.1:8080/"}}, 0, ""},
        EntryCase{"TextScript", {{"script", "navigate\thttp://127.0.0.1/\n"}}, 0, ""},
        EntryCase{"XmlScript",
                  {{"script", "<script><start url=\"http://127.0.0.1/\"/></script>"}, {"script_kind", "xml"}},
                  0,
                  ""},
        EntryCase{"Nothing", {{"set:Run", "REG_DWORD:1"}}, 12005, "no URL and no script"},
        EntryCase{"Both", {{"url", "http://a/"}, {"script", "navigate\thttp://a/"}}, 12005, "both"},
        EntryCase{"UnmeasuredScheme", {{"url", "ftp://127.0.0.1/"}}, 12006, "scheme"},
        EntryCase{"NoHost", {{"url", "http:///path"}}, 12005, "cannot be navigated"},
        EntryCase{"TooLong", {{"url", "http://a/" + std::string(8200, 'x')}}, 12005, "longer than 8191"},
        EntryCase{"UnknownType", {{"url", "http://a/"}, {"set:Run", "REG_QWORD:1"}}, 12005, "unknown type"},
        EntryCase{"NoType", {{"url", "http://a/"}, {"set:Run", "1"}}, 12005, "unknown type"},
        EntryCase{"DwordOutOfRange", {{"url", "http://a/"}, {"set:Run", "REG_DWORD:4294967296"}}, 12005, "DWORD"},
        EntryCase{"AgentsOwnValue", {{"url", "http://a/"}, {"set:orbisklog", "REG_SZ:/etc/x"}}, 12005, "agent"},
        EntryCase{"FileOutsideTheResultFolder",
                  {{"url", "http://a/"}, {"set:HAR File", "REG_SZ:../../x.har"}},
                  12005,
                  "without a folder"},
        EntryCase{"EmptyScript", {{"script", "  \r\n// nothing\n"}}, 88888, "no step"},
        EntryCase{"MalformedUtf16Script", {{"script", std::string("\xFF\xFE\x00\xD8", 4)}}, 88888, "UTF-16"},
        EntryCase{
            "XmlScriptThatIsNot", {{"script", "navigate\thttp://a/"}, {"script_kind", "xml"}}, 88888, "start element"},
        EntryCase{"UnknownScriptKind", {{"script", "navigate\thttp://a/"}, {"script_kind", "js"}}, 88888, "js"}),
    [](const auto& info) { return std::string(info.param.name); });

// A DWORD accepts a 0x hex form and a lower-case type name: 0x1e becomes 30, stored as the four
// little-endian bytes 30, 0, 0, 0.
TEST(TestEntry, SettingsKeepTheirTypesKeysAndBounds) {
  Refusal refusal;
  const std::optional<TestRequest> test = ParseTestEntry("1-0",
                                                         {{"script", "navigate\thttp://a/"},
                                                          {"set:Timeout", "REG_DWORD:0x1e"},
                                                          {"set:Script Timeout", "reg_dword:90"},
                                                          {"set:DOM Element ID", "REG_SZ:id=main"},
                                                          {"set:HAR File", "REG_SZ:page.har"}},
                                                         refusal);
  ASSERT_TRUE(test) << refusal.reason;
  // The two timeout settings are copied into their own fields and also kept in the settings list.
  EXPECT_EQ(test->timeoutSeconds, 30u);
  EXPECT_EQ(test->scriptTimeoutSeconds, 90u);
  ASSERT_EQ(test->settings.size(), 4u);
  // Settings keep the order in which the fields were given. handOffKey is set for the two timeout
  // settings but not for DOM Element ID.
  EXPECT_TRUE(test->settings[0].handOffKey);
  EXPECT_EQ(test->settings[0].value.type, platform::RegType::Dword);
  EXPECT_EQ(test->settings[0].value.data, (std::vector<uint8_t>{30, 0, 0, 0}));
  EXPECT_TRUE(test->settings[1].handOffKey);
  EXPECT_FALSE(test->settings[2].handOffKey);
  EXPECT_EQ(std::string(test->settings[2].value.data.begin(), test->settings[2].value.data.end()), "id=main");
  // namesResultFile marks HAR File. Its plain name page.har is accepted, while ../../x.har in the
  // parameterised cases is refused.
  EXPECT_TRUE(test->settings[3].namesResultFile);
}

// SettingField turns NAME=TYPE:VALUE into a set:NAME field whose value is TYPE:VALUE.
TEST(TestEntry, TheCommandLinesSettingBecomesAField) {
  std::string error;
  EXPECT_EQ(SettingField("Capture Video=REG_DWORD:1", error),
            std::make_pair(std::string("set:Capture Video"), std::string("REG_DWORD:1")));
  // A setting without = is refused. Only the REG_BINARY refusal is checked for its error text.
  EXPECT_FALSE(SettingField("Capture Video", error));
  EXPECT_FALSE(SettingField("Capture Video=REG_BINARY:00", error));
  EXPECT_NE(error.find("unknown type"), std::string::npos);
}

TEST(TestResult, TravelsAsFieldsAndAsJsonUnchanged) {
  // The fields come in the same order as the JSON keys below: test, agent, attempt, result, the
  // four timings and counts as texts, bytes, folder, then a refusal reason.
  TestResult full{"17-0", "agent-1", 2, 0, "812", "95", "400", "655", "12", "40211", "/r/17-0", ""};
  TestResult refused{"18-0", "agent-2", 1, 12005, "", "", "", "", "", "", "", "the entry holds no URL"};
  for (const TestResult& result : {full, refused}) {
    EXPECT_EQ(ResultFromFields(ResultFields(result)), result);
    EXPECT_EQ(ParseResultJson(FormatResultJson(result)), result);
  }
  // Numeric texts are written as JSON numbers, and the empty reason is left out of the object.
  EXPECT_EQ(FormatResultJson(full),
            R"({"test":"17-0","agent":"agent-1","attempt":2,"result":0,"load_time":812,"first_byte":95,)"
            R"("start_render":400,"speed_index":655,"requests":12,"bytes_in":40211,"folder":"/r/17-0"})");
  EXPECT_EQ(FormatResultLine(refused), "18-0: result 12005, the entry holds no URL (agent agent-2, attempt 1)");
  // This field set, which has no test id, gives no result.
  EXPECT_FALSE(ResultFromFields({{"agent", "a"}, {"result", "0"}}));
  EXPECT_FALSE(ParseResultJson("not json"));
}

TEST(RedisUrl, ThePasswordIsUsedButNeverDescribed) {
  std::string error;
  // The password follows the colon of the user-info, the port follows the host, and the database
  // number is the path.
  const std::optional<RedisAddress> address = ParseRedisUrl("redis://:s3cret@127.0.0.1:6390/2", error);
  ASSERT_TRUE(address) << error;
  EXPECT_EQ(address->host, "127.0.0.1");
  EXPECT_EQ(address->port, 6390);
  EXPECT_EQ(address->database, 2);
  EXPECT_EQ(address->password, "s3cret");
  // Describe gives only host, port and database, leaving the password out.
  EXPECT_EQ(address->Describe(), "127.0.0.1:6390/2");
  // Without a port, 6379 is used.
  EXPECT_EQ(ParseRedisUrl("redis://localhost", error)->port, 6379);
  // A wrong scheme, a port above 65535, a missing host and a non-numeric database are each
  // refused, and the error never repeats the password.
  for (const char* bad : {"http://127.0.0.1/", "redis://:s3cret@127.0.0.1:99999", "redis://:s3cret@/", "redis://h/x"}) {
    EXPECT_FALSE(ParseRedisUrl(bad, error)) << bad;
    EXPECT_EQ(error.find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace fleet
