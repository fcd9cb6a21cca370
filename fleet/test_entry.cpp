/*
 * Checks and converts between stream entries and typed tests and results. ParseSetting enforces
 * the rules for one setting name and typed value. Submit uses it through SettingField, and
 * ParseTestEntry uses it when reading an entry, so both ends apply the same rules. ParseTestEntry
 * turns an entry into a test or a Refusal carrying a result code. ResultFields and
 * ResultFromFields carry results through stream fields. FormatResultLine and FormatResultJson
 * render them, and ParseResultJson reads the JSON form back through ResultFromFields.
 */
#include "fleet/test_entry.h"

#include <strings.h>

#include <array>
#include <nlohmann/json.hpp>

#include "base/integer_text.h"
#include "base/result_codes.h"
#include "base/store_names.h"
#include "browser/error_codes.h"
#include "net/url.h"
#include "script/script_engine.h"
#include "script/xml_script.h"

namespace fleet {

namespace {

// The hand-off's bound on the URL value, terminator included.
constexpr size_t kLongestUrl = 8191;
// UrlProblem checks only the part of the URL before the first occurrence of this marker.
constexpr char kOptionsMarker[] = "??vt";

// Setting names and types compare case-insensitively, so "timeout" and "Timeout" are the same
// value.
bool SameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

bool IsOneOf(const std::string& name, const auto& names) {
  for (const char* candidate : names) {
    if (SameName(name, candidate)) return true;
  }
  return false;
}

// The agent writes these itself for every test.
constexpr std::array kAgentOnlyValues = {store::kUrlValue, store::kResultValue, "OrbiskLog"};
// Settings with these names are marked as hand-off keys.
constexpr std::array kHandOffValues = {store::kTimeoutValue, store::kScriptTimeoutValue, store::kFileDownloadValue};
// Values that name a file the test writes: a queue entry may not choose where on the
// agent's machine, so they hold a bare name that goes into the test's result folder.
constexpr std::array kResultFileValues = {"Links File", "404 File", "HTML File", "Cookies File", "HAR File"};

// Accepts decimal, or "0x" and hex digits, of at most ten digits, so stoull cannot overflow. "0x"
// alone is not hex and fails as decimal. "4294967296" parses but is above UINT32_MAX, so it is
// refused.
std::optional<uint32_t> ParseDword(const std::string& text) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty() || digits.size() > 10 ||
      digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long long value = std::stoull(digits, nullptr, hex ? 16 : 10);
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// Reads the low four bytes as little-endian, the order ParseSetting stores them in. For example,
// the bytes 78 56 34 12 give 0x12345678.
uint32_t DwordOf(const platform::RegValue& value) {
  uint32_t number = 0;
  for (size_t i = 0; i < 4 && i < value.data.size(); ++i) number |= static_cast<uint32_t>(value.data[i]) << (8 * i);
  return number;
}

// A bare name has no '/', is not "." or "..", and holds no NUL, so it cannot leave the result
// folder.
bool IsBareFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// An XML script must parse. A text script must decode and yield at least one step, so an empty or
// all-comment script is refused before it runs.
std::optional<Refusal> ScriptProblem(const std::string& bytes, bool xml) {
  if (xml) {
    if (!ParseXmlScript(bytes)) return Refusal{result_code::kScriptError, "the XML script has no start element"};
    return std::nullopt;
  }
  const std::optional<std::string> text = DecodeScriptText(bytes);
  if (!text) return Refusal{result_code::kScriptError, "the script is malformed UTF-16"};
  if (ParseScriptText(*text).empty()) return Refusal{result_code::kScriptError, "the script holds no step"};
  return std::nullopt;
}

// The length is checked first, counting bytes. The URL is then classified, and only an unsupported
// scheme gets its own result code.
std::optional<Refusal> UrlProblem(const std::string& url) {
  if (url.size() > kLongestUrl) {
    return Refusal{browser::kInvalidUrl, "the URL is longer than " + std::to_string(kLongestUrl) + " characters"};
  }
  switch (net::MeasurableUrlProblem(url.substr(0, url.find(kOptionsMarker)))) {
    case net::UrlProblem::kNone: return std::nullopt;
    case net::UrlProblem::kUnsupportedScheme:
      return Refusal{browser::kUnrecognizedScheme, "the URL is of a scheme that is not measured"};
    case net::UrlProblem::kMalformed: break;
  }
  return Refusal{browser::kInvalidUrl, "the URL cannot be navigated to"};
}

// Fields that FormatResultJson writes as JSON integers when their whole text is a decimal number.
constexpr std::array kNumericResultFields = {"attempt",      "result",      "load_time", "first_byte",
                                             "start_render", "speed_index", "requests",  "bytes_in"};

}  // namespace

// Quotes and line breaks are refused in names. Names the agent writes itself are refused whatever
// their value.
std::optional<Setting> ParseSetting(const std::string& name, const std::string& typedValue, std::string& error) {
  if (name.empty() || name.find_first_of("\r\n\"") != std::string::npos) {
    error = "a setting needs a name without quotes or line breaks";
    return std::nullopt;
  }
  if (IsOneOf(name, kAgentOnlyValues)) {
    error = "the setting \"" + name + "\" is written by the agent";
    return std::nullopt;
  }
  // Only the first colon splits type from value, so "REG_SZ:a:b" stores "a:b". A value with no
  // colon fails below as an unknown type.
  const size_t colon = typedValue.find(':');
  const std::string type = typedValue.substr(0, colon);
  const std::string text = colon == std::string::npos ? std::string() : typedValue.substr(colon + 1);
  Setting setting;
  setting.name = name;
  setting.handOffKey = IsOneOf(name, kHandOffValues);
  setting.namesResultFile = IsOneOf(name, kResultFileValues);
  if (colon != std::string::npos && SameName(type, "REG_SZ")) {
    if (setting.namesResultFile && !IsBareFileName(text)) {
      error = "the setting \"" + name + "\" takes a file name without a folder";
      return std::nullopt;
    }
    setting.value.type = platform::RegType::String;
    setting.value.data.assign(text.begin(), text.end());
  } else if (colon != std::string::npos && SameName(type, "REG_DWORD") && !setting.namesResultFile) {
    const std::optional<uint32_t> number = ParseDword(text);
    if (!number) {
      error = "the setting \"" + name + "\" is not a DWORD (0 to 4294967295, or 0x and hex digits)";
      return std::nullopt;
    }
    setting.value.type = platform::RegType::Dword;
    // Stored as four little-endian bytes, the layout DwordOf reads back.
    for (int shift = 0; shift < 32; shift += 8) setting.value.data.push_back(static_cast<uint8_t>(*number >> shift));
  } else {
    error = "the setting \"" + name + "\" has the unknown type \"" + type + "\" (REG_SZ or REG_DWORD)";
    return std::nullopt;
  }
  return setting;
}

// The typed value is returned unchanged, only checked, and the name gets the setting prefix. The
// agent therefore parses exactly what submit validated.
std::optional<std::pair<std::string, std::string>> SettingField(const std::string& assignment, std::string& error) {
  const size_t equals = assignment.find('=');
  if (equals == std::string::npos) {
    error = "a setting is NAME=TYPE:VALUE";
    return std::nullopt;
  }
  const std::string name = assignment.substr(0, equals);
  const std::string typedValue = assignment.substr(equals + 1);
  if (!ParseSetting(name, typedValue, error)) return std::nullopt;
  return std::make_pair(kSettingFieldPrefix + name, typedValue);
}

// For the URL, script and kind fields, a later duplicate replaces an earlier one. Each setting
// field is appended, duplicates included. A bad setting is refused with the invalid-URL code.
std::optional<TestRequest> ParseTestEntry(const std::string& id, const Fields& fields, Refusal& refusal) {
  TestRequest test;
  test.id = id;
  bool haveUrl = false;
  bool haveScript = false;
  std::string scriptKind;
  for (const auto& [name, value] : fields) {
    if (name == kUrlField) {
      test.url = value;
      haveUrl = true;
    } else if (name == kScriptField) {
      test.script = value;
      haveScript = true;
    } else if (name == kScriptKindField) {
      scriptKind = value;
    } else if (name.rfind(kSettingFieldPrefix, 0) == 0) {
      std::string error;
      std::optional<Setting> setting = ParseSetting(name.substr(sizeof(kSettingFieldPrefix) - 1), value, error);
      if (!setting) {
        refusal = {browser::kInvalidUrl, error};
        return std::nullopt;
      }
      // Only a DWORD timeout sets the numeric bounds; a REG_SZ timeout stays among the settings
      // but leaves the bounds unset.
      if (setting->value.type == platform::RegType::Dword) {
        const uint32_t number = DwordOf(setting->value);
        if (SameName(setting->name, store::kTimeoutValue)) test.timeoutSeconds = number;
        if (SameName(setting->name, store::kScriptTimeoutValue)) test.scriptTimeoutSeconds = number;
      }
      test.settings.push_back(std::move(*setting));
    }
  }
  // Exactly one of URL and script is needed.
  if (haveUrl == haveScript) {
    refusal = {browser::kInvalidUrl,
               haveUrl ? "the entry holds both a URL and a script" : "the entry holds no URL and no script"};
    return std::nullopt;
  }
  if (haveScript) {
    // A missing kind means a text script.
    if (!scriptKind.empty() && scriptKind != "text" && scriptKind != kXmlScriptKind) {
      refusal = {result_code::kScriptError, "the script kind \"" + scriptKind + "\" is neither text nor xml"};
      return std::nullopt;
    }
    test.xmlScript = scriptKind == kXmlScriptKind;
    if (std::optional<Refusal> problem = ScriptProblem(test.script, test.xmlScript)) {
      refusal = *problem;
      return std::nullopt;
    }
  } else if (std::optional<Refusal> problem = UrlProblem(test.url)) {
    refusal = *problem;
    return std::nullopt;
  }
  return test;
}

// The test, agent, attempt and result fields are always written. The others are written only when
// not empty, in this fixed order, which FormatResultJson keeps.
Fields ResultFields(const TestResult& result) {
  Fields fields = {{"test", result.testId},
                   {"agent", result.agent},
                   {"attempt", std::to_string(result.attempt)},
                   {"result", std::to_string(result.resultCode)}};
  const std::pair<const char*, const std::string*> optional[] = {{"load_time", &result.loadTimeMs},
                                                                 {"first_byte", &result.firstByteMs},
                                                                 {"start_render", &result.startRenderMs},
                                                                 {"speed_index", &result.speedIndexMs},
                                                                 {"requests", &result.requests},
                                                                 {"bytes_in", &result.bytesIn},
                                                                 {"folder", &result.folder},
                                                                 {"reason", &result.reason}};
  for (const auto& [name, value] : optional) {
    if (!value->empty()) fields.emplace_back(name, *value);
  }
  return fields;
}

// Unknown field names are ignored. An entry without a test id or a result field is not a result,
// and yields nullopt.
std::optional<TestResult> ResultFromFields(const Fields& fields) {
  TestResult result;
  bool haveCode = false;
  for (const auto& [name, value] : fields) {
    if (name == "test")
      result.testId = value;
    else if (name == "agent")
      result.agent = value;
    else if (name == "attempt")
      result.attempt = base::LeadingInt32(value);
    else if (name == "result") {
      result.resultCode = base::LeadingInt32(value);
      haveCode = !value.empty();
    } else if (name == "load_time")
      result.loadTimeMs = value;
    else if (name == "first_byte")
      result.firstByteMs = value;
    else if (name == "start_render")
      result.startRenderMs = value;
    else if (name == "speed_index")
      result.speedIndexMs = value;
    else if (name == "requests")
      result.requests = value;
    else if (name == "bytes_in")
      result.bytesIn = value;
    else if (name == "folder")
      result.folder = value;
    else if (name == "reason")
      result.reason = value;
  }
  if (result.testId.empty() || !haveCode) return std::nullopt;
  return result;
}

// For example: "T1: result 0, load time 1200 ms, requests 42 (agent a1, attempt 1, folder r/T1)".
std::string FormatResultLine(const TestResult& result) {
  std::string line = result.testId + ": result " + std::to_string(result.resultCode);
  auto figure = [&line](const char* name, const std::string& value, const char* unit) {
    if (!value.empty()) line += std::string(", ") + name + " " + value + unit;
  };
  figure("load time", result.loadTimeMs, " ms");
  figure("first byte", result.firstByteMs, " ms");
  figure("start render", result.startRenderMs, " ms");
  figure("speed index", result.speedIndexMs, " ms");
  figure("requests", result.requests, "");
  figure("bytes in", result.bytesIn, "");
  if (!result.reason.empty()) line += ", " + result.reason;
  line += " (agent " + result.agent + ", attempt " + std::to_string(result.attempt);
  if (!result.folder.empty()) line += ", folder " + result.folder;
  return line + ")";
}

// A listed field becomes a JSON integer only when its whole text parses in base 10. So "1200" is
// written as 1200, while "12.5" stays a string.
std::string FormatResultJson(const TestResult& result) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [name, value] : ResultFields(result)) {
    char* end = nullptr;
    const long long number = strtoll(value.c_str(), &end, 10);
    if (IsOneOf(name, kNumericResultFields) && !value.empty() && *end == '\0') {
      object[name] = number;
    } else {
      object[name] = value;
    }
  }
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Parsing does not throw; text that is not a JSON object gives nullopt. Integers are turned back
// into text with dump, and any other kinds, such as floats or booleans, are dropped before
// ResultFromFields.
std::optional<TestResult> ParseResultJson(const std::string& text) {
  const nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  Fields fields;
  for (const auto& [name, value] : object.items()) {
    if (value.is_string())
      fields.emplace_back(name, value.get<std::string>());
    else if (value.is_number_integer())
      fields.emplace_back(name, value.dump());
  }
  return ResultFromFields(fields);
}

}  // namespace fleet
