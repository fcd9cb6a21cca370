#include "platform/registry.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/reg_text.h"
#include "tests/platform/test_folders.h"

namespace platform {
namespace {

using ::testing::HasSubstr;

constexpr char kConfigKey[] = "Software\\Talvorline\\QRM";

RegValue Bytes(RegType type, std::vector<uint8_t> data) { return RegValue{type, std::move(data)}; }
RegValue Text(RegType type, std::string_view text) {
  return RegValue{type, std::vector<uint8_t>(text.begin(), text.end())};
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> CorruptCopies(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.find(".corrupt-") != std::string::npos) names.push_back(entry.path().string());
  }
  return names;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(logMutex);
      logLines.emplace_back(line);
    });
  }
  void TearDown() override { SetLogSinkForTesting(nullptr); }

  RegistryKey ConfigKey() { return *RegistryKey::Create(RegRoot::CurrentUser, kConfigKey); }
  std::string UserFile() { return RegistryFilePath(RegRoot::CurrentUser); }

  TestFolders folders;
  std::mutex logMutex;
  std::vector<std::string> logLines;
};

struct DwordCase {
  const char* label;
  std::optional<RegValue> stored;
  bool found;
  uint32_t expected;
};

TEST_F(RegistryTest, DwordReadRule) {
  const DwordCase cases[] = {
      {"four bytes", Bytes(RegType::Dword, {0x1e, 0, 0, 0}), true, 30},
      {"high byte", Bytes(RegType::Dword, {0, 0, 0, 0x80}), true, 0x80000000u},
      {"shorter data zero-extended", Bytes(RegType::Dword, {0x34, 0x12}), true, 0x1234},
      {"five bytes ignored", Bytes(RegType::Dword, {1, 0, 0, 0, 0}), false, 0},
      {"string holding a number", Text(RegType::String, "30"), false, 0},
      {"binary of four bytes", Bytes(RegType::Binary, {1, 0, 0, 0}), false, 0},
      {"absent", std::nullopt, false, 0},
  };
  RegistryKey key = ConfigKey();
  for (const DwordCase& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(key.DeleteValue("Cached"));
    if (c.stored) {
      ASSERT_TRUE(key.WriteValue("Cached", *c.stored));
    }
    uint32_t member = 777;
    EXPECT_EQ(key.ReadDword("Cached", member), c.found);
    EXPECT_EQ(member, c.found ? c.expected : 777u);
  }
}

struct StringCase {
  const char* label;
  std::optional<RegValue> stored;
  bool found;
};

TEST_F(RegistryTest, StringReadRuleWithLimitOfTenCharacters) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units, as the registry counts
  const StringCase cases[] = {
      {"limit - 2 characters", Text(RegType::String, "12345678"), true},
      {"limit - 1 characters", Text(RegType::String, "123456789"), true},
      {"limit characters", Text(RegType::String, "1234567890"), false},
      {"empty", Text(RegType::String, ""), true},
      {"counted in characters, not bytes",
       Text(RegType::String, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), true},
      {"surrogate pairs within", Text(RegType::String, emoji + emoji + emoji + emoji + "x"), true},
      {"surrogate pairs reaching the limit", Text(RegType::String, emoji + emoji + emoji + emoji + emoji), false},
      {"expandable string", Text(RegType::ExpandString, "%TEMP%\\x"), true},
      {"binary", Bytes(RegType::Binary, {'a', 'b'}), false},
      {"dword", Bytes(RegType::Dword, {1, 0, 0, 0}), false},
      {"absent", std::nullopt, false},
  };
  RegistryKey key = ConfigKey();
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(key.DeleteValue("EventName"));
    if (c.stored) {
      ASSERT_TRUE(key.WriteValue("EventName", *c.stored));
    }
    std::string member = "previous";
    EXPECT_EQ(key.ReadString("EventName", 10, member), c.found);
    if (c.found) {
      EXPECT_EQ(member, std::string(c.stored->data.begin(), c.stored->data.end()));
    } else {
      EXPECT_EQ(member, "previous");
    }
  }
}

TEST_F(RegistryTest, MissingKeysAndValuesAreNotErrors) {
  EXPECT_FALSE(RegistryKey::Open(RegRoot::CurrentUser, kConfigKey).has_value());
  RegistryKey key = ConfigKey();
  uint32_t number = 5;
  EXPECT_FALSE(key.ReadDword("Run", number));
  EXPECT_EQ(number, 5u);
  EXPECT_FALSE(key.ReadValue("Run").has_value());
  EXPECT_TRUE(key.DeleteValue("Run"));
  EXPECT_TRUE(logLines.empty());
}

TEST_F(RegistryTest, KeysAndValueNamesMatchWithoutRegardToCase) {
  ConfigKey().WriteDword("Cached", 1);
  auto other = RegistryKey::Open(RegRoot::CurrentUser, "SOFTWARE\\talvorline\\qrm");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->WriteDword("CACHED", 2));
  uint32_t cached = 0;
  EXPECT_TRUE(ConfigKey().ReadDword("cached", cached));
  EXPECT_EQ(cached, 2u);
  auto values = ConfigKey().ReadAllValues();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].first, "Cached");  // the name keeps the case it was created with
  EXPECT_EQ(RegistryKey::Open(RegRoot::CurrentUser, "software")->SubkeyNames(), std::vector<std::string>{"Talvorline"});
}

TEST_F(RegistryTest, RootsHaveSeparateFiles) {
  ASSERT_TRUE(RegistryKey::Create(RegRoot::LocalMachine, "Software\\Talvorline\\Veltrane")
                  ->WriteDword("Check Optimizations", 0));
  EXPECT_FALSE(RegistryKey::Open(RegRoot::CurrentUser, "Software\\Talvorline\\Veltrane").has_value());
  EXPECT_THAT(ReadFile(RegistryFilePath(RegRoot::LocalMachine)),
              HasSubstr("[HKEY_LOCAL_MACHINE\\Software\\Talvorline\\Veltrane]\n"));
}

TEST_F(RegistryTest, FileIsRegistryEditorTextAPersonCanRead) {
  RegistryKey key = ConfigKey();
  key.WriteDword("Cached", 30);
  key.WriteString("EventName", "C:\\run \"1\"");
  key.WriteValue("", Text(RegType::String, "default"));
  key.WriteValue("Path", Text(RegType::ExpandString, "%A%"));
  key.WriteValue("Blob", Bytes(RegType::Binary, {0x00, 0xff}));
  EXPECT_EQ(ReadFile(UserFile()),
            "Windows Registry Editor Version 5.00\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software]\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\Talvorline]\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\Talvorline\\QRM]\n"
            "@=\"default\"\n"
            "\"Cached\"=dword:0000001e\n"
            "\"EventName\"=\"C:\\\\run \\\"1\\\"\"\n"
            "\"Path\"=hex(2):25,00,41,00,25,00,00,00\n"
            "\"Blob\"=hex:00,ff\n"
            "\n");
}

TEST_F(RegistryTest, ValuesRoundTripThroughTheFile) {
  std::string longText(300, 'x');
  const std::pair<std::string, RegValue> values[] = {
      {"backslash \\ and \"quotes\"", Text(RegType::String, "a\\b \"c\" \\\\ \\\"")},
      {"non-ASCII", Text(RegType::String, "Grüße, 東京, \xF0\x9F\x98\x80")},
      {"line breaks", Text(RegType::String, "one\r\ntwo\tthree")},
      {"expandable non-ASCII", Text(RegType::ExpandString, "%ÅPPDATA%\\ü")},
      {"long expandable", Text(RegType::ExpandString, longText)},
      {"long binary", Bytes(RegType::Binary, std::vector<uint8_t>(200, 0xab))},
      {"empty binary", Bytes(RegType::Binary, {})},
      {"empty string", Text(RegType::String, "")},
      {"other type", Bytes(static_cast<RegType>(11), {1, 2, 3, 4, 5, 6, 7, 8})},
  };
  RegistryKey key = ConfigKey();
  for (const auto& [name, value] : values) ASSERT_TRUE(key.WriteValue(name, value)) << name;
  for (const auto& [name, value] : values) {
    auto read = key.ReadValue(name);
    ASSERT_TRUE(read.has_value()) << name;
    EXPECT_EQ(read->type, value.type) << name;
    EXPECT_EQ(read->data, value.data) << name;
  }
  // Every line of the file stays short enough to read.
  std::istringstream lines(ReadFile(UserFile()));
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

TEST_F(RegistryTest, TextThatIsNotUtf8OrHoldsAZeroIsRefused) {
  EXPECT_FALSE(ConfigKey().WriteString("Bad", "\xff\xfe"));
  EXPECT_FALSE(ConfigKey().WriteString("Zero", std::string("before\0after", 12)));
  EXPECT_FALSE(ConfigKey().WriteValue("Zero", Text(RegType::ExpandString, std::string("%A%\0b", 5))));
  EXPECT_FALSE(ConfigKey().WriteString("Line\nBreak", "x"));
  EXPECT_FALSE(ConfigKey().ReadValue("Bad").has_value());
}

TEST_F(RegistryTest, HandEditedFilesAreRead) {
  struct Case {
    const char* label;
    std::string text;
  };
  const Case cases[] = {
      {"plain",
       "Windows Registry Editor Version "
       "5.00\n\n[HKEY_CURRENT_USER\\Software\\Talvorline\\QRM]\n\"Run\"=dword:00000003\n"},
      {"CRLF and comments",
       "Windows Registry Editor Version 5.00\r\n; written by "
       "hand\r\n\r\n[HKEY_CURRENT_USER\\Software\\Talvorline\\QRM]\r\n"
       "\"Run\"=dword:00000003\r\n"},
      {"byte-order mark",
       "\xEF\xBB\xBFWindows Registry Editor Version "
       "5.00\n[HKEY_CURRENT_USER\\SOFTWARE\\Talvorline\\QRM]\n\"Run\"=dword:3\n"},
      {"spaces around '=' and upper-case hex",
       "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\Talvorline\\QRM]\n\"Run\" = "
       "DWORD:00000003\n"},
      {"hex continued over lines",
       "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\Talvorline\\QRM]\n\"Run\"=hex(4):03,\\\n  "
       "00,\\\n  00,00\n"},
      {"key deleted again further down",
       "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\Talvorline\\QRM]\n\"Run\"=dword:00000009\n"
       "[-HKEY_CURRENT_USER\\Software\\Talvorline\\QRM]\n[HKEY_CURRENT_USER\\Software\\Talvorline\\QRM]\n\"Run\"=dword:"
       "00000003\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(UserFile(), c.text);
    auto key = RegistryKey::Open(RegRoot::CurrentUser, kConfigKey);
    ASSERT_TRUE(key.has_value());
    uint32_t run = 0;
    EXPECT_TRUE(key->ReadDword("Run", run));
    EXPECT_EQ(run, 3u);
  }
  EXPECT_TRUE(logLines.empty());
  EXPECT_TRUE(CorruptCopies(folders.registry).empty());
}

TEST_F(RegistryTest, FileThatCannotBeParsedIsKeptAsideAndReported) {
  const std::pair<const char*, std::string> cases[] = {
      {"no header", "[HKEY_CURRENT_USER\\Software]\n"},
      {"other header", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software]\n"},
      {"unterminated string", "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software]\n\"a\"=\"open\n"},
      {"bad dword", "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software]\n\"a\"=dword:1g\n"},
      {"dword too long",
       "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software]\n\"a\"=dword:123456789\n"},
      {"bad hex byte", "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software]\n\"a\"=hex:01,zz\n"},
      {"continuation at end of file",
       "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software]\n\"a\"=hex:01,\\\n"},
      {"key without bracket", "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\n"},
      {"value before a key", "Windows Registry Editor Version 5.00\n\"a\"=dword:00000001\n"},
      {"key of the other root", "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software]\n"},
      {"unknown root", "Windows Registry Editor Version 5.00\n[HKEY_USERS\\Software]\n"},
      {"not UTF-8", "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software]\n\"a\"=\"\xe9t\xe9\"\n"},
      {"zero byte in a string",
       std::string("Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software]\n\"a\"=\"x") + '\0' + "y\"\n"},
      {"odd UTF-16 length",
       "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software]\n\"a\"=hex(2):41,00,42\n"},
  };
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label);
    std::filesystem::remove_all(folders.registry);
    logLines.clear();
    WriteFile(UserFile(), text);

    EXPECT_FALSE(RegistryKey::Open(RegRoot::CurrentUser, "Software").has_value());

    auto copies = CorruptCopies(folders.registry);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(ReadFile(copies[0]), text);
    EXPECT_FALSE(std::filesystem::exists(UserFile()));
    ASSERT_EQ(logLines.size(), 1u);
    EXPECT_THAT(logLines[0], HasSubstr(UserFile()));
    EXPECT_THAT(logLines[0], HasSubstr(copies[0]));
  }
}

TEST_F(RegistryTest, WriteAfterACorruptFileStartsAFreshStoreAndKeepsEveryCopy) {
  WriteFile(UserFile(), "garbage one");
  ASSERT_TRUE(ConfigKey().WriteDword("Run", 1));
  WriteFile(UserFile(), "garbage two");
  ASSERT_TRUE(ConfigKey().WriteDword("Run", 2));

  auto copies = CorruptCopies(folders.registry);
  ASSERT_EQ(copies.size(), 2u);  // two in the same second still get their own names
  std::vector<std::string> contents{ReadFile(copies[0]), ReadFile(copies[1])};
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"garbage one", "garbage two"}));
  uint32_t run = 0;
  EXPECT_TRUE(ConfigKey().ReadDword("Run", run));
  EXPECT_EQ(run, 2u);
}

// A result must reach the controller even when the store became unreadable under the
// test (here a folder took the file's place): the broken store is kept aside.
TEST_F(RegistryTest, WriteToAStoreThatCannotBeReadStartsAFreshOne) {
  ASSERT_TRUE(ConfigKey().WriteDword("Run", 1));
  std::filesystem::remove(UserFile());
  std::filesystem::create_directories(std::filesystem::path(UserFile()) / "in the way");

  ASSERT_TRUE(ConfigKey().WriteDword("Result", 99997));

  uint32_t result = 0;
  EXPECT_TRUE(ConfigKey().ReadDword("Result", result));
  EXPECT_EQ(result, 99997u);
  auto copies = CorruptCopies(folders.registry);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(copies[0]) / "in the way"));
  EXPECT_TRUE(platform::StoreWasSetAside(RegRoot::CurrentUser));
}

TEST_F(RegistryTest, DeleteTreeRemovesSubkeysOnly) {
  ASSERT_TRUE(RegistryKey::Create(RegRoot::CurrentUser, "Software\\A\\B\\C")->WriteDword("x", 1));
  ASSERT_TRUE(RegistryKey::Create(RegRoot::CurrentUser, "Software\\AB")->WriteDword("y", 1));
  EXPECT_TRUE(RegistryKey::DeleteTree(RegRoot::CurrentUser, "software\\a"));
  EXPECT_FALSE(RegistryKey::Open(RegRoot::CurrentUser, "Software\\A\\B\\C").has_value());
  EXPECT_FALSE(RegistryKey::Open(RegRoot::CurrentUser, "Software\\A").has_value());
  EXPECT_TRUE(RegistryKey::Open(RegRoot::CurrentUser, "Software\\AB").has_value());
  EXPECT_FALSE(RegistryKey::DeleteTree(RegRoot::CurrentUser, "Software\\A"));
}

TEST_F(RegistryTest, KeyDeletedByAnotherWriterTakesNoValues) {
  RegistryKey key = ConfigKey();
  ASSERT_TRUE(RegistryKey::DeleteTree(RegRoot::CurrentUser, kConfigKey));
  EXPECT_FALSE(key.WriteDword("Run", 1));
  EXPECT_TRUE(key.DeleteValue("Run"));
}

TEST_F(RegistryTest, FilesFollowTheUmaskButAreNeverWorldWritable) {
  mode_t previous = umask(0);
  ConfigKey().WriteDword("Run", 1);
  umask(previous);
  struct stat info {};
  ASSERT_EQ(stat(UserFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & S_IWOTH, 0u);

  previous = umask(077);
  std::filesystem::remove(UserFile());
  ConfigKey().WriteDword("Run", 1);
  umask(previous);
  ASSERT_EQ(stat(UserFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(RegistryTest, ConcurrentWriterProcessesLoseNoValue) {
  constexpr int kWriters = 4;
  constexpr int kValuesEach = 40;
  ConfigKey();
  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      bool ok = true;
      for (int i = 0; i < kValuesEach; ++i) {
        auto key = RegistryKey::Open(RegRoot::CurrentUser, kConfigKey);
        ok = ok && key && key->WriteDword("w" + std::to_string(writer) + "_" + std::to_string(i), i);
        // Readers at the same time must see whole files only.
        ok = ok && RegistryKey::Open(RegRoot::CurrentUser, kConfigKey).has_value();
      }
      _exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  RegistryKey key = ConfigKey();
  EXPECT_EQ(key.ReadAllValues().size(), static_cast<size_t>(kWriters * kValuesEach));
  for (int writer = 0; writer < kWriters; ++writer) {
    for (int i = 0; i < kValuesEach; ++i) {
      uint32_t value = 9999;
      EXPECT_TRUE(key.ReadDword("w" + std::to_string(writer) + "_" + std::to_string(i), value));
      EXPECT_EQ(value, static_cast<uint32_t>(i));
    }
  }
  EXPECT_TRUE(CorruptCopies(folders.registry).empty());
}

TEST_F(RegistryTest, ImportAppliesBothRootsAndDeletions) {
  ConfigKey().WriteDword("Gone", 1);
  RegistryKey::Create(RegRoot::CurrentUser, "Software\\Old\\Sub");
  std::string error;
  ASSERT_TRUE(
      ImportRegText("Windows Registry Editor Version 5.00\n\n"
                    "[HKEY_CURRENT_USER\\Software\\Talvorline\\QRM]\n\"Gone\"=-\n\"Run\"=dword:00000002\n\n"
                    "[-HKEY_CURRENT_USER\\Software\\Old]\n\n"
                    "[HKEY_LOCAL_MACHINE\\Software\\Talvorline\\Veltrane]\n\"Check Optimizations\"=dword:00000000\n",
                    error))
      << error;
  EXPECT_FALSE(ConfigKey().ReadValue("Gone").has_value());
  EXPECT_TRUE(ConfigKey().ReadValue("Run").has_value());
  EXPECT_FALSE(RegistryKey::Open(RegRoot::CurrentUser, "Software\\Old").has_value());
  EXPECT_TRUE(
      RegistryKey::Open(RegRoot::LocalMachine, "Software\\Talvorline\\Veltrane")->ReadValue("Check Optimizations"));
}

TEST_F(RegistryTest, ImportOfABrokenTextChangesNothing) {
  ConfigKey().WriteDword("Run", 1);
  std::string error;
  EXPECT_FALSE(
      ImportRegText("Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\Talvorline\\QRM]\n"
                    "\"Run\"=dword:00000002\n\"Bad\"=dword:zz\n",
                    error));
  EXPECT_THAT(error, HasSubstr("line 4"));
  uint32_t run = 0;
  ConfigKey().ReadDword("Run", run);
  EXPECT_EQ(run, 1u);
}

TEST_F(RegistryTest, ExportedTextImportsBackToTheSameValues) {
  RegistryKey key = ConfigKey();
  key.WriteString("EventName", "Grüße \"x\"");
  RegistryKey::Create(RegRoot::CurrentUser, "Software\\Talvorline\\QRM\\Sub")->WriteDword("Run", 4);
  RegistryKey::Create(RegRoot::CurrentUser, "Software\\Talvorline\\Other")->WriteDword("Run", 5);
  auto text = ExportRegText(RegRoot::CurrentUser, "software\\talvorline\\qrm");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("Other"), std::string::npos);

  ASSERT_TRUE(RegistryKey::DeleteTree(RegRoot::CurrentUser, "Software"));
  std::string error;
  ASSERT_TRUE(ImportRegText(*text, error)) << error;
  std::string eventName;
  EXPECT_TRUE(ConfigKey().ReadString("EventName", 100, eventName));
  EXPECT_EQ(eventName, "Grüße \"x\"");
  uint32_t run = 0;
  EXPECT_TRUE(RegistryKey::Open(RegRoot::CurrentUser, "Software\\Talvorline\\QRM\\Sub")->ReadDword("Run", run));
  EXPECT_EQ(run, 4u);
  EXPECT_FALSE(ExportRegText(RegRoot::CurrentUser, "Software\\Missing").has_value());
}

TEST(RegTextTest, Utf16FilesOfRegistryToolsAreDecoded) {
  std::string utf16 = "\xff\xfe";
  for (char c : std::string("Windows Registry Editor Version 5.00\r\n")) utf16 += std::string{c, '\0'};
  EXPECT_EQ(DecodeRegFileBytes(utf16), "Windows Registry Editor Version 5.00\r\n");
  EXPECT_EQ(DecodeRegFileBytes("plain"), "plain");
  EXPECT_FALSE(DecodeRegFileBytes("\xff\xfe\x41").has_value());
}

}  // namespace
}  // namespace platform
