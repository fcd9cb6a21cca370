// The test configuration a controller writes before it starts a measurement.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>

#include "base/header_text.h"
#include "base/step_name.h"
#include "base/store_names.h"
#include "engine/test_state.h"
#include "platform/log.h"
#include "platform/registry.h"

namespace {

using platform::RegistryKey;
using platform::RegRoot;

// Cap on the characters read for the event name, file paths, block list, credentials and custom
// rules; "URL" and "Descriptor" use smaller caps.
constexpr size_t kLongText = 10000;

// Reads a DWORD into a 32-bit member; absent or malformed keeps what it holds.
void ReadInto(const RegistryKey& key, const char* name, int32_t& member) {
  uint32_t value = 0;
  if (key.ReadDword(name, value)) member = static_cast<int32_t>(value);
}

// The member takes the default first, then the value when present.
void ReadWithDefault(const RegistryKey& key, const char* name, int32_t defaultValue, int32_t& member) {
  member = defaultValue;
  ReadInto(key, name, member);
}

// A DWORD flag: any value but 0 sets it; absent or malformed keeps what it holds.
void ReadFlagInto(const RegistryKey& key, const char* name, bool& member) {
  uint32_t value = 0;
  if (key.ReadDword(name, value)) member = value != 0;
}

void ReadFlagWithDefault(const RegistryKey& key, const char* name, bool defaultValue, bool& member) {
  member = defaultValue;
  ReadFlagInto(key, name, member);
}

// Clearing first means an absent value yields an empty string, not the path left over from the
// previous measurement.
void ReadText(const RegistryKey& key, const char* name, size_t maxChars, std::string& member) {
  member.clear();
  key.ReadString(name, maxChars, member);
}

// "Timeout" and "Script Timeout" are unsigned DWORDs: a value past the member's range is a
// long bound, never a negative one.
void ReadSecondsInto(const RegistryKey& key, const char* name, std::optional<int32_t>& member) {
  uint32_t value = 0;
  // For example, a stored 4294967295 becomes 2147483647 seconds rather than -1.
  if (key.ReadDword(name, value)) member = static_cast<int32_t>(std::min<uint32_t>(value, INT32_MAX));
}

}  // namespace

// Each line reads "name=mimeType<TAB>pattern", and each of the three fields is trimmed. A line is
// skipped when it has no '=' after its first character, or no tab after the first character past
// the '='. After trimming, all three fields must be non-empty: "img=image/png\t\\.png$" gives
// {"img", "image/png", "\\.png$"}, while "img= \tx" passes the tab check but is dropped because
// its type trims to empty.
std::vector<CustomRule> ParseCustomRules(const std::string& text) {
  std::vector<CustomRule> rules;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line, '\n')) {
    line = std::string(TrimSpace(line));
    size_t equals = line.find('=');
    if (line.empty() || equals == std::string::npos || equals == 0) continue;
    std::string rest = line.substr(equals + 1);
    size_t tab = rest.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    CustomRule rule{std::string(TrimSpace(line.substr(0, equals))), std::string(TrimSpace(rest.substr(0, tab))),
                    std::string(TrimSpace(rest.substr(tab + 1)))};
    if (!rule.name.empty() && !rule.mimeType.empty() && !rule.pattern.empty()) rules.push_back(std::move(rule));
  }
  return rules;
}

// Returns false when the configuration key is missing, when a text-script step arrives with no
// script running, or when the event name equals the last one. Several values are deleted once
// read, so the next measurement does not inherit them.
bool CTestState::ReadTestConfiguration(const std::string& startUrl) {
  auto key = RegistryKey::Open(RegRoot::CurrentUser, store::kConfigurationKey);
  if (!key) return false;
  // The settings change as one: the browser side copies them under the same lock.
  EngineGuard lock(engineLock);
  bool refused = false;
  // Both flags are fixed at entry, and every later branch uses this snapshot.
  bool textScript = scripted;
  bool anyScript = textScript || xmlActive;

  // The start URL is what the name holds before the stored "EventName" is read.
  std::string name = startUrl;
  key->ReadString("EventName", kLongText, name);
  if (xmlActive) base::ApplyStepName(name, currentStepName, base::WithoutPlaceholder::kAppendStepName);

  if (textScript) {
    if (!scriptRunning) {
      // A refused step still consumes the file paths, block list and credentials below before
      // returning false at the refusal check.
      refused = true;
    } else {
      base::ApplyStepName(name, currentStepName, base::WithoutPlaceholder::kAppendStepName);
      // During a script the script's own DOM and end-request settings replace the stored ones.
      domElement = scriptDomElement;
      domRequest = scriptDomRequest;
      domRequestMode = scriptDomRequestMode;
      endRequest = scriptEndRequest;
    }
  } else if (!xmlActive) {
    std::string element;
    // Only a non-empty ID overrides. The value is deleted either way, so it applies to one
    // measurement.
    if (key->ReadString("DOM Element ID", kLongText, element) && !element.empty()) domElement = element;
    key->DeleteValue("DOM Element ID");
  }

  ReadText(*key, "OrbiskLog", kLongText, resultBase);
  ReadText(*key, "Links File", kLongText, linksFile);
  ReadText(*key, "404 File", kLongText, notFoundFile);
  ReadText(*key, "HTML File", kLongText, htmlFile);
  ReadText(*key, "Cookies File", kLongText, cookiesFile);
  ReadText(*key, "HAR File", kLongText, harFile);
  // These five paths are deleted once read; "OrbiskLog" (resultBase) is kept for later
  // measurements.
  for (const char* oneShot : {"Links File", "404 File", "HTML File", "Cookies File", "HAR File"}) {
    key->DeleteValue(oneShot);
  }

  if (!anyScript) {
    // Scripts keep their own block list; outside them the stored list replaces the old one, and a
    // missing value leaves it empty.
    networkSettings.blockList.clear();
    std::string block;
    if (key->ReadString("Block", kLongText, block)) {
      // Entries are separated by any whitespace.
      std::istringstream tokens(block);
      std::string token;
      while (tokens >> token) networkSettings.blockList.emplace_back(TrimSpace(token));
    }
    key->DeleteValue("Block");
  }

  networkSettings.basicAuth.clear();
  key->ReadString("Basic Auth", kLongText, networkSettings.basicAuth);
  // The script copy starts from the same credentials.
  networkSettings.scriptBasicAuth = networkSettings.basicAuth;
  key->DeleteValue("Basic Auth");

  if (refused) return false;

  if (textScript) {
    // A text-script step takes its URL from the script, so no stored URL applies.
    eventUrl.clear();
  } else {
    ReadText(*key, "URL", 1000, eventUrl);
  }
  // "Cached" has no default: when absent, the previous repeat-view setting stays.
  ReadFlagInto(*key, "Cached", cached);
  ReadFlagWithDefault(*key, "Include Object Data", true, includeObjectData);
  ReadFlagWithDefault(*key, "Save Everything", false, saveEverything);
  ReadFlagWithDefault(*key, "Capture Video", false, captureVideo);
  ReadFlagWithDefault(*key, store::kCheckOptimizationsValue, true, checkOptimizations);
  ReadFlagWithDefault(*key, "ignoreSSL", false, networkSettings.ignoreSSL);
  ReadFlagWithDefault(*key, "blockads", false, networkSettings.blockads);
  ReadFlagWithDefault(*key, "pngScreenShot", false, pngScreenShot);
  ReadWithDefault(*key, "imageQuality", 30, imageQuality);
  // Example: a stored 10 becomes 30 and 150 becomes 100; absent gives 30.
  imageQuality = std::clamp(imageQuality, 30, 100);
  ReadFlagWithDefault(*key, "bodies", false, bodies);
  ReadFlagWithDefault(*key, "htmlbody", false, htmlbody);
  ReadFlagWithDefault(*key, "keepua", false, networkSettings.keepua);
  ReadWithDefault(*key, "minimumDuration", 0, minimumDuration);
  ReadWithDefault(*key, "clearShortTermCacheSecs", 0, clearShortTermCacheSecs);
  ReadFlagWithDefault(*key, "No Headers", false, noHeaders);
  ReadFlagWithDefault(*key, "No Images", false, noImages);
  std::string unusedHost;
  key->ReadString("Host", kLongText, unusedHost);
  // The event is opened once and kept for later reads; each successful configuration read signals
  // it.
  if (!heartbeatEvent) {
    std::string heartbeatName;
    if (key->ReadString("Heartbeat Event", kLongText, heartbeatName)) {
      heartbeatEvent = platform::NamedEvent::OpenExisting(heartbeatName);
    }
  }
  if (heartbeatEvent) heartbeatEvent->Signal();
  if (!anyScript) {
    ReadText(*key, "Descriptor", 100, descriptor);
    // Outside scripts these per-test values are one-shot; inside a script they stay for its later
    // steps.
    for (const char* oneShot : {"Descriptor", "URL", "Cached", "Save Everything", "ignoreSSL", "Host"}) {
      key->DeleteValue(oneShot);
    }
  }
  std::string rules;
  // Parsed rules are appended to those already held, not swapped in.
  if (key->ReadString("customRules", kLongText, rules) && rules.size() > 1) {
    for (auto& rule : ParseCustomRules(rules)) customRules.push_back(std::move(rule));
  }
  key->DeleteValue("Basic Auth");

  // An empty name never counts as a repeat.
  if (!name.empty() && name == currentEventName) {
    platform::Log("[Veltrane] *** Ingoring event, event name has not changed - '%s'\n", name.c_str());
    return false;
  }
  eventName = name;
  currentEventName = name;

  // Timeouts are settled in order: script activity timeout, then the hand-off "Timeout", then a
  // text script's step timeout, which wins. With a hand-off value of 120 and a step timeout of 60
  // the result is 60; with a step timeout of -1 it is 120.
  if (scriptActivityTimeout != 0) activityTimeout = scriptActivityTimeout;
  if (auto handOff = RegistryKey::Open(RegRoot::CurrentUser, store::kHandOffKey)) {
    std::optional<int32_t> seconds;
    ReadSecondsInto(*handOff, store::kTimeoutValue, seconds);
    testTimeout = seconds.value_or(testTimeout);
  }
  if (textScript && stepTimeout != -1) testTimeout = stepTimeout;
  if (auto machineHandOff = RegistryKey::Open(RegRoot::LocalMachine, store::kHandOffKey)) {
    ReadFlagInto(*machineHandOff, store::kIncludeHeaderValue, includeHeader);
  }
  return true;
}

// Each bound stays empty when its value or the hand-off key is absent, so ApplyHandOffBounds then
// overwrites only the bounds that were found. No lock is taken while reading.
HandOffBounds ReadHandOffBounds() {
  HandOffBounds bounds;
  auto handOff = RegistryKey::Open(RegRoot::CurrentUser, store::kHandOffKey);
  if (!handOff) return bounds;
  ReadSecondsInto(*handOff, store::kTimeoutValue, bounds.testTimeout);
  ReadSecondsInto(*handOff, store::kScriptTimeoutValue, bounds.scriptTimeLimit);
  return bounds;
}

void CTestState::ApplyHandOffBounds(const HandOffBounds& bounds) {
  EngineGuard lock(engineLock);
  if (bounds.testTimeout) testTimeout = *bounds.testTimeout;
  if (bounds.scriptTimeLimit) scriptTimeLimit = *bounds.scriptTimeLimit;
}
