// The text script language: reading a script file, variables, conditions and the window
// size commands that act while the script is read.
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>

#include "base/header_text.h"
#include "base/integer_text.h"
#include "base/store_names.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/reg_text.h"
#include "platform/registry.h"
#include "script/script_engine.h"

namespace {

// Both sides are compared as unsigned, so a negative size turns into a huge number and fails the
// upper bound: "-10" becomes 4294967286, so the command is refused.
constexpr unsigned kMinWindowSide = 50;
constexpr unsigned kMaxWindowSide = 2500;

// A script names files beside itself or beside the program: a name that is absolute or
// climbs out with ".." would let a script read any file of the account.
bool StaysInsideFolder(const std::string& name) {
  // Only a part exactly equal to ".." counts as climbing: "a/../b" is refused, while "a..b"
  // passes.
  if (name.empty() || name.front() == '/') return false;
  bool inside = true;
  ForEachToken(name, "/", [&](std::string_view part) { inside = inside && part != ".."; });
  return inside;
}

// A candidate counts only if its whole content can be read; existing is not enough.
bool Readable(const std::string& path) { return platform::ReadWholeFile(path).has_value(); }

// The trailing slash is kept so a name can be appended: "/s/t.txt" gives "/s/". A path without '/'
// gives "", which leaves the name relative to the working folder.
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Runs of tabs separate fields, so empty fields collapse: "a\t\tb" gives "a", then "b". `at` is
// left on the tab after the field; once it is npos, every later call returns empty.
std::string_view NextField(std::string_view line, size_t& at) {
  at = line.find_first_not_of('\t', at);
  if (at == std::string_view::npos) return {};
  size_t stop = line.find('\t', at);
  if (stop == std::string_view::npos) stop = line.size();
  std::string_view field = line.substr(at, stop - at);
  at = stop;
  return field;
}

}  // namespace

int32_t ParseScriptInteger(std::string_view text) { return base::LeadingInt32(text); }

// The byte order mark picks the decoding. A UTF-8 mark is stripped, UTF-16 in either order is
// converted to UTF-8, and text without a mark is taken as it is.
std::optional<std::string> DecodeScriptText(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::string(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return platform::ConvertText("UTF-8", "UTF-16LE", bytes.substr(2));
  if (bytes.starts_with("\xFE\xFF")) return platform::ConvertText("UTF-8", "UTF-16BE", bytes.substr(2));
  return std::string(bytes);
}

std::vector<ScriptStep> ParseScriptText(std::string_view text) {
  std::vector<ScriptStep> steps;
  bool inBlockComment = false;
  ForEachLine(text, [&](std::string_view line) {
    char first = line.front();
    if (!inBlockComment && first != '/' && first != '*' && first != '\t') {
      size_t at = 0;
      ScriptStep step;
      step.command = TrimSpace(NextField(line, at));
      step.target = TrimSpace(NextField(line, at));
      // The value is taken only after a non-empty target and is not trimmed, so its spaces
      // survive. A line whose command is empty after trimming gives no step.
      if (!step.target.empty()) step.value = NextField(line, at);
      if (!step.command.empty()) steps.push_back(std::move(step));
    }
    if (inBlockComment && first == '*') {
      inBlockComment = false;
    } else if (line.substr(0, 2) == "/*") {
      inBlockComment = true;
    }
  });
  return steps;
}

// Before a script is loaded, the script is tried under the program's folder, then as given.
// Afterwards a name must stay inside the folder and is tried beside the script, then beside the
// program. The first readable candidate replaces `name`.
bool CScriptEngine::ResolveScriptFile(std::string& name) const {
  std::vector<std::string> candidates;
  if (scriptFilePath.empty()) {
    // The script itself, named by the controller.
    candidates = {platform::ProgramDirectory() + "/" + name, name};
  } else {
    if (!StaysInsideFolder(name)) {
      platform::Log("[Veltrane] - Script file name refused, it leaves the script's folder - '%s'\n", name.c_str());
      return false;
    }
    candidates = {FolderOf(scriptFilePath) + name, platform::ProgramDirectory() + "/" + name};
  }
  for (const std::string& candidate : candidates) {
    if (Readable(candidate)) {
      name = candidate;
      return true;
    }
  }
  return false;
}

bool CScriptEngine::LoadScript(const std::string& path) {
  // Clearing the path first makes ResolveScriptFile take the script's own lookup rule.
  scriptSteps.clear();
  scriptFilePath.clear();
  std::string resolved = path;
  std::optional<std::string> text;
  if (ResolveScriptFile(resolved)) text = platform::ReadWholeFile(resolved);
  if (text) text = DecodeScriptText(*text);
  if (!text || text->empty()) {
    platform::Log("[Veltrane] - Script file cannot be read - '%s'\n", path.c_str());
    return false;
  }
  // Size commands act now and are dropped; every other step is kept.
  for (ScriptStep& step : ParseScriptText(*text)) {
    if (ApplyWindowSizeCommand(step)) scriptSteps.push_back(std::move(step));
  }
  if (scriptSteps.empty()) return false;
  // Set only on success, so later file commands resolve beside this script.
  scriptFilePath = resolved;
  if (auto key = platform::RegistryKey::Open(platform::RegRoot::CurrentUser, store::kConfigurationKey)) {
    uint32_t value = 0;
    // `cached` keeps its earlier value when the store lacks "Cached".
    if (key->ReadDword("Cached", value)) {
      EngineGuard lock(engineLock);
      cached = static_cast<int32_t>(value);
    }
  }
  return true;
}

// Variables apply in the order set, and each search resumes after the inserted value. Name "%x%"
// with value "a%x%" turns "%x%" into "a%x%" and stops. A later variable can still match text that
// an earlier one inserted.
void CScriptEngine::SubstituteVariables(std::string& text) const {
  for (const ScriptVariable& variable : variables) {
    if (variable.name.empty()) continue;
    for (size_t at = text.find(variable.name); at != std::string::npos;
         at = text.find(variable.name, at + variable.value.size())) {
      text.replace(at, variable.name.size(), variable.value);
    }
  }
}

// The value's leading integer is compared under the lock that guards runNumber and cached. Targets
// other than "run" and "cached" are false.
bool CScriptEngine::EvaluateCondition(const std::string& target, const std::string& value) const {
  EngineGuard lock(engineLock);
  if (strcasecmp(target.c_str(), "run") == 0) return ParseScriptInteger(value) == runNumber;
  if (strcasecmp(target.c_str(), "cached") == 0) return ParseScriptInteger(value) == cached;
  return false;
}

bool CScriptEngine::ApplyWindowSizeCommand(const ScriptStep& step) {
  bool browserSize = strcasecmp(step.command.c_str(), "setbrowsersize") == 0;
  bool viewportSize = strcasecmp(step.command.c_str(), "setviewportsize") == 0;
  if (!browserSize && !viewportSize) return true;
  int32_t width = ParseScriptInteger(step.target);
  int32_t height = ParseScriptInteger(step.value);
  browser::WindowRect top, content;
  // The frame around the content is added only when both windows are live and measurable: a top
  // window 1040 wide with content 1024 wide turns viewport 1000 into window 1016.
  if (viewportSize && services.windows != nullptr && topWindow != 0 && browserWindow != 0 &&
      services.windows->IsLiveWindow(topWindow) && services.windows->IsLiveWindow(browserWindow) &&
      services.windows->GetScreenRect(topWindow, top) && services.windows->GetScreenRect(browserWindow, content)) {
    int frameWidth = std::abs(top.Width()) - std::abs(content.Width());
    int frameHeight = std::abs(top.Height()) - std::abs(content.Height());
    if (frameWidth > 0) width += frameWidth;
    if (frameHeight > 0) height += frameHeight;
  }
  auto fits = [](int32_t side) {
    return static_cast<uint32_t>(side) > kMinWindowSide && static_cast<uint32_t>(side) < kMaxWindowSide;
  };
  // A size out of range is ignored, and the command is dropped from the steps all the same.
  if (fits(width) && fits(height)) PositionBrowserWindow(width, height);
  return false;
}

void CScriptEngine::SetVariable(const std::string& name, std::string value) {
  // Setting a name again moves it to the end, so it is substituted last.
  std::erase_if(variables, [&](const ScriptVariable& variable) { return variable.name == name; });
  variables.push_back(ScriptVariable{name, std::move(value)});
}

bool CScriptEngine::CommandLoadFile(const ScriptStep& step) {
  // The old variable goes before the read, so a failed or empty read leaves the name unset, not at
  // its old value.
  std::erase_if(variables, [&](const ScriptVariable& variable) { return variable.name == step.value; });
  std::string path = step.target;
  if (!ResolveScriptFile(path)) return false;
  std::optional<std::string> content = platform::ReadWholeFile(path);
  if (!content || content->empty()) return false;
  SetVariable(step.value, std::move(*content));
  return true;
}

bool CScriptEngine::CommandLoadVariables(const ScriptStep& step) {
  std::string path = step.target;
  if (!ResolveScriptFile(path)) return false;
  std::optional<std::string> content = platform::ReadWholeFile(path);
  if (!content) return false;
  bool accepted = false;
  // The first '=' splits the line, so "a = b = c" sets "a" to "b = c". The result is true only if
  // some line set a variable.
  ForEachLine(*content, [&](std::string_view line) {
    line = TrimSpace(line);
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) return;
    std::string_view name = TrimSpace(line.substr(0, equals));
    std::string_view value = TrimSpace(line.substr(equals + 1));
    if (name.empty() || value.empty()) return;
    SetVariable(std::string(name), std::string(value));
    accepted = true;
  });
  return accepted;
}
