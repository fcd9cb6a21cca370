// The commands of a text script other than those that act on page elements.
#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "base/header_text.h"
#include "base/integer_text.h"
#include "base/store_names.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "script/script_engine.h"

namespace {

// The longest mininterval waits for its interval's lock: 300000 ms, or five minutes.
constexpr int kIntervalWaitMs = 300000;
// Caps setactivitytimeout at 30000 ms; lower values, negative ones included, pass through
// unchanged.
constexpr int32_t kMaxActivityTimeoutMs = 30000;
// sleep is clamped to 1 to 60 seconds, so "0" or "abc" sleeps one second and "90" sleeps sixty.
constexpr int32_t kMinSleepSeconds = 1;
constexpr int32_t kMaxSleepSeconds = 60;

// Any nonzero number turns a flag on. "-1" is on, while "yes" parses as 0 and is off.
bool IsOn(const std::string& text) { return ParseScriptInteger(text) != 0; }

std::string Trimmed(std::string_view text) { return std::string(TrimSpace(text)); }

// A dotted IPv4 address in network byte order; 0 when it is not one.
uint32_t ParseAddress(std::string_view text) {
  in_addr address{};
  if (inet_pton(AF_INET, Trimmed(text).c_str(), &address) != 1) return 0;
  return address.s_addr;
}

uint32_t ParseUnsigned(std::string_view text) {
  text = TrimSpace(text);
  // Digits only: a sign makes no number.
  if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
  // Values above UINT32_MAX are clamped, so "5000000000" gives 4294967295.
  return static_cast<uint32_t>(std::min<int64_t>(base::ParseLeadingInteger(text)->value, UINT32_MAX));
}

}  // namespace

// Commands are looked up by lower-cased name after synonyms are mapped, so "MergeSteps" runs
// combinesteps. Each handler returns whether the step succeeded and may set wait, which stops the
// runner until the opened step completes.
bool CScriptEngine::ExecuteCommand(const ScriptStep& step, bool& wait) {
  using Handler = bool (*)(CScriptEngine&, const ScriptStep&, bool&);
  // Built once on first call. The handlers are captureless lambdas, so they convert to Handler
  // pointers. Because they are written inside a member function, they may use the engine's private
  // members through the engine passed in.
  static const std::unordered_map<std::string, Handler> kCommands = {
      // Flow and structure.
      {"if", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         // A false condition sets skipDepth to 1, and SkipStep then applies "if", "else" and
         // "endif" until the block ends.
         if (!e.EvaluateCondition(s.target, s.value)) e.skipDepth = 1;
         return true;
       }},
      {"else", [](CScriptEngine& e, const ScriptStep&, bool&) {
         // Runs when the branch before it was executed, so the else branch is skipped.
         e.skipDepth = 1;
         return true;
       }},
      {"endif", [](CScriptEngine&, const ScriptStep&, bool&) { return true; }},
      {"fvonly", [](CScriptEngine& e, const ScriptStep&, bool&) {
         bool repeatView = false;
         {
           EngineGuard lock(e.engineLock);
           // cached equal to 1 marks a repeat view. Clearing the queue there ends the script, so
           // the steps after fvonly run in the first view only.
           repeatView = e.cached == 1;
         }
         if (repeatView) e.scriptSteps.clear();
         return true;
       }},
      {"mininterval", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         e.CommandMinInterval(s);
         return true;
       }},
      {"endinterval", [](CScriptEngine& e, const ScriptStep&, bool&) {
         // Releasing the lock lets another holder of the same interval name acquire it.
         e.intervalLock.reset();
         return true;
       }},
      {"sleep", [](CScriptEngine& e, const ScriptStep& s, bool& wait) {
         int32_t seconds = std::clamp(ParseScriptInteger(s.target), kMinSleepSeconds, kMaxSleepSeconds);
         // The multiplication happens after the clamp, so the timer gets at most 60000 ms.
         e.StartTimer(kScriptSleepTimer, static_cast<uint32_t>(seconds) * 1000);
         e.ArmTestWatchdog(seconds);
         // wait stops the runner from starting further steps until the sleep is over.
         wait = true;
         return true;
       }},
      {"ignoreerrors", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         e.ignoreErrors = IsOn(s.target);
         return true;
       }},
      {"logerrors", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         e.logErrors = IsOn(s.target);
         return true;
       }},
      {"logdata", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         e.logData = IsOn(s.target);
         return true;
       }},
      {"modifyuseragent", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         EngineGuard lock(e.engineLock);
         e.networkSettings.modifyUserAgent = IsOn(s.target);
         return true;
       }},
      {"combinesteps", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         int32_t count = ParseScriptInteger(s.target);
         // 0, which is also what a non-number gives, is stored as -1. Any other count, negative
         // ones included, is stored as given.
         e.combineCount = count == 0 ? -1 : count;
         return true;
       }},
      {"loadfile", [](CScriptEngine& e, const ScriptStep& s, bool&) { return e.CommandLoadFile(s); }},
      {"loadvariables", [](CScriptEngine& e, const ScriptStep& s, bool&) { return e.CommandLoadVariables(s); }},

      // Measurement control.
      {"seteventname", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         e.scriptEventName = s.target;
         return true;
       }},
      {"startmeasurement", [](CScriptEngine& e, const ScriptStep&, bool&) { return e.StartStep(); }},
      {"waitforcomplete", [](CScriptEngine& e, const ScriptStep&, bool& wait) {
         // The step succeeds only if it opened, and the runner then waits for it.
         wait = e.StartStep();
         return wait;
       }},
      {"setdomelement", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         EngineGuard lock(e.engineLock);
         e.scriptDomElement = s.target;
         return true;
       }},
      {"setdomrequest", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         std::string mode = Trimmed(s.value);
         EngineGuard lock(e.engineLock);
         e.scriptDomRequest = s.target;
         // The mode is trimmed and compared without case. "START" and "TTFB" select their moments;
         // anything else, empty included, means the request's end.
         e.scriptDomRequestMode = strcasecmp(mode.c_str(), "START") == 0  ? RequestMoment::kStart
                                  : strcasecmp(mode.c_str(), "TTFB") == 0 ? RequestMoment::kFirstByte
                                                                          : RequestMoment::kEnd;
         return true;
       }},
      {"setendrequest", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         EngineGuard lock(e.engineLock);
         e.scriptEndRequest = s.target;
         return true;
       }},
      {"requirerequest", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         EngineGuard lock(e.engineLock);
         e.requiredRequests.push_back(s.target);
         return true;
       }},
      {"setabm", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         EngineGuard lock(e.engineLock);
         e.abmOverride = ParseScriptInteger(s.target);
         return true;
       }},
      {"settimeout", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         e.stepTimeout = ParseScriptInteger(s.target);
         return true;
       }},
      {"setactivitytimeout", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         e.scriptActivityTimeout = std::min(ParseScriptInteger(s.target), kMaxActivityTimeoutMs);
         return true;
       }},
      {"waitforjsdone", [](CScriptEngine& e, const ScriptStep&, bool&) {
         EngineGuard lock(e.engineLock);
         e.waitForJSDone = true;
         return true;
       }},
      {"expirecache", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         // Nothing happens without a cache service. A signed or empty argument expires with 0.
         if (e.services.cache != nullptr) e.services.cache->ExpireEntries(ParseUnsigned(s.target));
         return true;
       }},
      {"addcustomrule", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         e.CommandAddCustomRule(s);
         return true;
       }},

      // Navigation.
      {"navigate", [](CScriptEngine& e, const ScriptStep& s, bool& wait) { return e.CommandNavigate(s, wait); }},

      // The page's elements.
      {"setvalue", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         return e.CommandSetContent(s, ElementContent::kValue);
       }},
      {"setinnertext", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         return e.CommandSetContent(s, ElementContent::kInnerText);
       }},
      {"setinnerhtml", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         return e.CommandSetContent(s, ElementContent::kInnerHtml);
       }},
      {"selectvalue", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         return e.CommandSetContent(s, ElementContent::kSelectedValue);
       }},
      {"submitform", [](CScriptEngine& e, const ScriptStep& s, bool& wait) { return e.CommandSubmitForm(s, wait); }},
      {"click", [](CScriptEngine& e, const ScriptStep& s, bool& wait) { return e.CommandClick(s, false, wait); }},
      {"clickandwait", [](CScriptEngine& e, const ScriptStep& s, bool& wait) { return e.CommandClick(s, true, wait); }},
      {"exec", [](CScriptEngine& e, const ScriptStep& s, bool& wait) {
         e.CommandExec(s, false, wait);
         return true;
       }},
      {"execandwait", [](CScriptEngine& e, const ScriptStep& s, bool& wait) {
         e.CommandExec(s, true, wait);
         return true;
       }},
      {"sendkeypress", FireEvent<InputEvent::kKeyPress, false>},
      {"sendkeypressandwait", FireEvent<InputEvent::kKeyPress, true>},
      {"sendkeydown", FireEvent<InputEvent::kKeyDown, false>},
      {"sendkeydownandwait", FireEvent<InputEvent::kKeyDown, true>},
      {"sendkeyup", FireEvent<InputEvent::kKeyUp, false>},
      {"sendkeyupandwait", FireEvent<InputEvent::kKeyUp, true>},
      {"sendclick", FireEvent<InputEvent::kClick, false>},
      {"sendclickandwait", FireEvent<InputEvent::kClick, true>},
      {"sendmousedown", FireEvent<InputEvent::kMouseDown, false>},
      {"sendmousedownandwait", FireEvent<InputEvent::kMouseDown, true>},
      {"sendmouseup", FireEvent<InputEvent::kMouseUp, false>},
      {"sendmouseupandwait", FireEvent<InputEvent::kMouseUp, true>},
      {"sendcommand", FireEvent<InputEvent::kCommand, false>},
      {"sendcommandandwait", FireEvent<InputEvent::kCommand, true>},
      {"filedialog", [](CScriptEngine& e, const ScriptStep& s, bool&) { return e.CommandFileDialog(s); }},

      // Network treatment of the coming traffic.
      {"block", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         std::vector<std::string> blockList;
         // The new list replaces, rather than extends, any list set by an earlier block command.
         ForEachToken(s.target, " ", [&](std::string_view piece) { blockList.push_back(Trimmed(piece)); });
         EngineGuard lock(e.engineLock);
         e.networkSettings.blockList = std::move(blockList);
         return true;
       }},
      {"setheader", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         EngineGuard lock(e.engineLock);
         // Repeated setheader commands accumulate; only resetheaders removes entries.
         e.networkSettings.setHeaders.emplace_back(Trimmed(s.target), Trimmed(s.value));
         return true;
       }},
      {"addheader", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         EngineGuard lock(e.engineLock);
         e.networkSettings.addHeaders.emplace_back(Trimmed(s.target), Trimmed(s.value));
         return true;
       }},
      {"resetheaders", [](CScriptEngine& e, const ScriptStep&, bool&) {
         EngineGuard lock(e.engineLock);
         e.networkSettings.setHeaders.clear();
         e.networkSettings.addHeaders.clear();
         return true;
       }},
      {"setcookie", [](CScriptEngine& e, const ScriptStep& s, bool&) { return e.CommandSetCookie(s); }},
      {"basicauth", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         EngineGuard lock(e.engineLock);
         e.networkSettings.scriptBasicAuth = Trimmed(s.target);
         return true;
       }},
      {"setuseragent", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         EngineGuard lock(e.engineLock);
         e.networkSettings.userAgent = Trimmed(s.target);
         return true;
       }},
      {"setdns", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         uint32_t address = ParseAddress(s.value);
         // An unparsable address fails the step, and the overrides are left unchanged.
         if (address == 0) return false;
         EngineGuard lock(e.engineLock);
         e.networkSettings.dnsOverrides.emplace_back(Trimmed(s.target), address);
         return true;
       }},
      {"setdnsname", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         std::string host = Trimmed(s.target);
         std::string alias = Trimmed(s.value);
         if (host.empty() || alias.empty()) return false;
         EngineGuard lock(e.engineLock);
         e.networkSettings.dnsAliases.emplace_back(host, alias);
         return true;
       }},
      {"setdnsservers", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         std::vector<uint32_t> servers;
         // Invalid entries are dropped silently, and the list replaces the previous one. A target
         // with no valid address leaves the list empty.
         ForEachPiece(s.target, ',', [&](std::string_view piece) {
           if (uint32_t address = ParseAddress(piece); address != 0) servers.push_back(address);
         });
         EngineGuard lock(e.engineLock);
         e.dnsServers = std::move(servers);
         return true;
       }},
      {"overridehost", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         std::string host = Trimmed(s.target);
         std::string replacement = Trimmed(s.value);
         EngineGuard lock(e.engineLock);
         // An empty host or replacement clears every override. A host already present, compared
         // without case, keeps its first replacement and the new one is dropped.
         // HostOverridesChanged runs in every case while the lock is still held.
         if (host.empty() || replacement.empty()) {
           e.networkSettings.hostOverrides.clear();
         } else if (std::none_of(e.networkSettings.hostOverrides.begin(), e.networkSettings.hostOverrides.end(),
                                 [&](const auto& entry) { return EqualsIgnoringCase(entry.first, host); })) {
           e.networkSettings.hostOverrides.emplace_back(host, replacement);
         }
         e.HostOverridesChanged();
         return true;
       }},
      {"overridehosturl", [](CScriptEngine& e, const ScriptStep& s, bool&) {
         std::string host = Trimmed(s.target);
         std::string replacement = Trimmed(s.value);
         EngineGuard lock(e.engineLock);
         // Unlike overridehost, a repeated host is appended again rather than ignored.
         if (host.empty() || replacement.empty()) {
           e.networkSettings.hostUrlOverrides.clear();
         } else {
           e.networkSettings.hostUrlOverrides.emplace_back(host, replacement);
         }
         return true;
       }},
  };
  static const std::unordered_map<std::string, std::string> kSynonyms = {{"mergesteps", "combinesteps"},
                                                                         {"requiredrequest", "requirerequest"}};

  // Lower-casing makes command names case-insensitive; the log below shows the name as the script
  // wrote it.
  std::string name = AsciiLower(step.command);
  if (auto synonym = kSynonyms.find(name); synonym != kSynonyms.end()) name = synonym->second;
  auto command = kCommands.find(name);
  if (command == kCommands.end()) {
    platform::Log("[Veltrane] - Unknown script command - '%s'\n", step.command.c_str());
    return false;
  }
  return command->second(*this, step, wait);
}

// Each table entry instantiates its own pair of input event and wait flag, so each becomes a plain
// function matching the Handler signature.
template <CScriptEngine::InputEvent input, bool andWait>
bool CScriptEngine::FireEvent(CScriptEngine& engine, const ScriptStep& step, bool& wait) {
  return engine.CommandFireEvent(step, input, andWait, wait);
}

bool CScriptEngine::CommandNavigate(const ScriptStep& step, bool& wait) {
  // If the step cannot open, wait is already false and the command fails with nothing to discard.
  wait = StartStep();
  if (!wait) return false;
  CBrowserTracker first;
  {
    EngineGuard lock(engineLock);
    // The tracker is copied under the lock, so the checks and the navigation run without holding
    // it.
    if (!browsers.empty()) first = browsers.front();
  }
  // Navigation runs only on the thread recorded for the first browser. Otherwise the opened step
  // is discarded so nothing waits for it.
  if (!first.browser || first.threadId != platform::CurrentThreadId()) {
    wait = false;
    DiscardOpenStep();
    return false;
  }
  // Only the first navigate records its URL.
  if (firstNavigatedUrl.empty()) firstNavigatedUrl = step.target;
  first.browser->Navigate(step.target);
  return true;
}

bool CScriptEngine::CommandSetCookie(const ScriptStep& step) {
  std::shared_ptr<browser::IBrowser> first;
  {
    EngineGuard lock(engineLock);
    if (!browsers.empty()) first = browsers.front().browser;
  }
  // The name is trimmed and the value is passed as written. Without an attached browser the step
  // fails.
  return first && first->SetCookie(Trimmed(step.target), step.value);
}

void CScriptEngine::CommandAddCustomRule(const ScriptStep& step) {
  size_t equals = step.target.find('=');
  // The target is split at its first "=", so "a=b=c" gives name "a" and value "b=c". A target
  // without "=", or one starting with it, is ignored and the step still succeeds.
  if (equals == std::string::npos || equals == 0) return;
  CustomRule rule{Trimmed(std::string_view(step.target).substr(0, equals)),
                  Trimmed(std::string_view(step.target).substr(equals + 1)), Trimmed(step.value)};
  EngineGuard lock(engineLock);
  customRules.push_back(std::move(rule));
}

void CScriptEngine::CommandMinInterval(const ScriptStep& step) {
  // The minutes come from the value; the lock name and the stored time's name come from the
  // target.
  const int32_t minutes = ParseScriptInteger(step.value);
  // Any interval lock still held is released before the new one is sought.
  intervalLock.reset();
  std::unique_ptr<platform::MachineLock> lock =
      platform::MachineLock::Acquire("Global\\" + step.target, kIntervalWaitMs);
  bool allowed = lock != nullptr;
  // With 0 minutes the lock alone decides, and no time is read or stored.
  if (allowed && minutes != 0) {
    auto key = platform::RegistryKey::Create(platform::RegRoot::LocalMachine, store::kIntervalKey);
    int64_t lastRun = 0;
    if (key) {
      auto stored = key->ReadValue(step.target);
      if (stored && stored->type == platform::RegType::Binary && stored->data.size() == sizeof(lastRun)) {
        // The time is stored as eight little-endian bytes. Any other type or size leaves lastRun
        // at 0, which makes the interval due.
        for (size_t i = 0; i < sizeof(lastRun); ++i) lastRun |= static_cast<int64_t>(stored->data[i]) << (8 * i);
      }
    }
    const int64_t now = platform::WallClockSeconds();
    // Due once at least the given minutes have passed. With a stored 1000 and now at 1600, 600 /
    // 60 gives 10, so it is due for minimums up to 10. A stored time equal to now or later is
    // never due.
    allowed = lastRun < now && (now - lastRun) / 60 >= minutes;
    // The time is written only when the interval runs, so skipped runs do not push the next one
    // back.
    if (allowed && key) {
      platform::RegValue value{platform::RegType::Binary, std::vector<uint8_t>(sizeof(now))};
      for (size_t i = 0; i < sizeof(now); ++i)
        value.data[i] = static_cast<uint8_t>(static_cast<uint64_t>(now) >> (8 * i));
      key->WriteValue(step.target, value);
    }
  }
  if (allowed) {
    // The lock is kept until endinterval or the next mininterval releases it.
    intervalLock = std::move(lock);
    return;
  }
  platform::Log("[Veltrane] - Interval '%s' not due, its steps are skipped\n", step.target.c_str());
  // Queued steps are dropped up to and including the first endInterval, compared without case.
  // With none queued, the rest of the script is dropped.
  while (!scriptSteps.empty()) {
    bool end = strcasecmp(scriptSteps.front().command.c_str(), "endInterval") == 0;
    scriptSteps.pop_front();
    if (end) break;
  }
}
