#pragma once
// What travels on the fleet's streams: a queued test (an entry of the tests stream) and
// its result (an entry of the results stream), checked and converted here with no Redis
// and no browser involved.
//
// A test entry's fields:
//   "url"          the page, or
//   "script"       the text of a script, with "script_kind" "text" (default) or "xml"
//   "set:NAME"     "TYPE:VALUE", a value a controller writes (TYPE REG_SZ or REG_DWORD)
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry.h"

namespace fleet {

using Fields = std::vector<std::pair<std::string, std::string>>;

inline constexpr char kUrlField[] = "url";
inline constexpr char kScriptField[] = "script";
inline constexpr char kScriptKindField[] = "script_kind";
inline constexpr char kSettingFieldPrefix[] = "set:";
inline constexpr char kXmlScriptKind[] = "xml";

// A value as a controller writes it into the value store.
struct Setting {
  std::string name;
  platform::RegValue value;
  bool handOffKey = false;       // the hand-off key's values ("Timeout", ...), else the configuration's
  bool namesResultFile = false;  // a file name, placed in the test's result folder
};

// The time-out of a test that names none, as `loadprobe measure` gives.
inline constexpr uint32_t kDefaultTimeoutSeconds = 240;

struct TestRequest {
  std::string id;  // the entry's id in the tests stream
  std::string url;
  std::string script;  // UTF-8, when there is no URL
  bool xmlScript = false;
  std::vector<Setting> settings;
  uint32_t timeoutSeconds = kDefaultTimeoutSeconds;
  std::optional<uint32_t> scriptTimeoutSeconds;
};

// An entry that cannot be run: the result code the hand-off would end it with, and why.
struct Refusal {
  int32_t resultCode = 0;
  std::string reason;
};

// "NAME" and "TYPE:VALUE" as a setting; nullopt with `error` set when the type is unknown,
// the value does not fit it, or the name is one only the agent may write.
std::optional<Setting> ParseSetting(const std::string& name, const std::string& typedValue, std::string& error);
// "NAME=TYPE:VALUE" (the command line's form) as the field "set:NAME" and "TYPE:VALUE".
std::optional<std::pair<std::string, std::string>> SettingField(const std::string& assignment, std::string& error);

// The test an entry asks for, or the refusal it gets at once.
std::optional<TestRequest> ParseTestEntry(const std::string& id, const Fields& fields, Refusal& refusal);

// A test's outcome, as published on the results stream and kept on disk until it is.
struct TestResult {
  std::string testId;
  std::string agent;
  int attempt = 1;
  int32_t resultCode = 0;
  // Figures of the last page record; empty when the test wrote none.
  std::string loadTimeMs, firstByteMs, startRenderMs, speedIndexMs, requests, bytesIn;
  std::string folder;
  std::string reason;  // why the test was refused or ended without a result

  bool operator==(const TestResult&) const = default;
};

// The entry's fields, empty figures left out.
Fields ResultFields(const TestResult& result);
// Nullopt when the fields name no test or no result code.
std::optional<TestResult> ResultFromFields(const Fields& fields);
// One line for a person: "ID: result R, load time ... (agent A, attempt N, folder F)".
std::string FormatResultLine(const TestResult& result);
// The same as a JSON object on one line.
std::string FormatResultJson(const TestResult& result);
// The JSON form back; nullopt when the text is not such an object.
std::optional<TestResult> ParseResultJson(const std::string& text);

}  // namespace fleet
