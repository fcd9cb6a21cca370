#pragma once
// The text script layer: the script's state and the settings its commands give the next
// measured steps.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/machine_lock.h"
#include "script/xml_script.h"

// One line of a text script.
struct ScriptStep {
  std::string command;
  std::string target;
  std::string value;
};

struct ScriptVariable {
  std::string name;
  std::string value;
};

// A script file's bytes as UTF-8: a byte-order mark (UTF-8, UTF-16 LE or BE) is dropped
// and UTF-16 decoded; other text is taken as it is. nullopt when the UTF-16 is malformed.
std::optional<std::string> DecodeScriptText(std::string_view bytes);
// The steps of a script text: lines split at runs of CR and LF, comments and block
// comments dropped, fields split at runs of TAB. Window size commands are kept.
std::vector<ScriptStep> ParseScriptText(std::string_view text);
// The number parse of every numeric argument: leading blanks, an optional sign, digits up
// to the first non-digit; no digits is 0. Out-of-range values saturate.
int32_t ParseScriptInteger(std::string_view text);

// The label every script step's measurement starts with.
inline constexpr char kScriptEventLabel[] = "Script Event";

class CScriptEngine : public CXmlScript {
 public:
  using CXmlScript::CXmlScript;

  virtual bool RunScript(const std::string& path);

  void Reset() override;
  void StartXmlStep() override;

  // Empties the queue and queues the steps of the file; false when none was queued.
  bool LoadScript(const std::string& path);
  // Replaces `name` with the first readable candidate: beside the script, beside the
  // program, as given. False when none can be read.
  bool ResolveScriptFile(std::string& name) const;
  void SubstituteVariables(std::string& text) const;
  bool EvaluateCondition(const std::string& target, const std::string& value) const;
  // Applies "setbrowsersize" and "setviewportsize" at once (false: not to be queued).
  bool ApplyWindowSizeCommand(const ScriptStep& step);

  // Runs queued steps until one must wait or the script ends. `stepResult` is the result
  // code of the step whose results were just saved; the one-flag form takes `resultCode`.
  void ExecuteScript(bool makeAvailable, int32_t stepResult);
  void ExecuteScript(bool makeAvailable) {
    int32_t code = 0;
    {
      EngineGuard lock(engineLock);
      code = resultCode;
    }
    ExecuteScript(makeAvailable, code);
  }
  // Opens a measured step unless one is open; false when the engine refused to start it.
  bool StartStep();
  // Clears the settings that apply to one measured step only.
  void ResetStepSettings();
  // Ends the script: settings back to their defaults, "Result" and "Script Steps" for the
  // controller, then exit or the result tabs.
  void FinishScript();

  bool StepsRemain() const { return !scriptSteps.empty(); }

  // The script's state and the settings it gives its steps: the user-interface thread's
  // alone, but for the page's "done" signal, which the reader thread delivers.
  std::deque<ScriptStep> scriptSteps;
  std::vector<ScriptVariable> variables;
  std::string scriptFilePath;
  int32_t skipDepth = 0;
  uint32_t stepsStarted = 0;
  std::string currentStepName;
  std::string scriptEventName;
  std::string scriptDomElement;
  std::string scriptDomRequest;
  RequestMoment scriptDomRequestMode = RequestMoment::kEnd;
  std::string scriptEndRequest;
  bool scriptError = false;
  bool ignoreErrors = false;
  bool logErrors = true;
  bool logData = true;
  int32_t stepTimeout = -1;
  int32_t scriptActivityTimeout = 0;
  // The step waits for the page's "done" signal (cleared from the reader thread).
  bool waitForJSDone GUARDED_BY(engineLock) = false;
  int32_t combineCount = 0;
  int32_t scriptResult = 0;
  bool scriptRunning = false;
  std::string firstNavigatedUrl;
  std::string currentCommand;
  std::unique_ptr<platform::MachineLock> intervalLock;

 private:
  // Runs one step after substitution; false when it failed. May set `wait`.
  bool ExecuteCommand(const ScriptStep& step, bool& wait);
  // Applies "if", "else" and "endif" while a block is skipped.
  void SkipStep(const ScriptStep& step);
  void EndScriptOnFailure();
  // Discards the step a waiting command opened but could not start its action for.
  void DiscardOpenStep();
  // At the script's end: a step left open without a wait is dropped, not saved.
  void DiscardStepNobodyWaitsFor();

  bool CommandLoadFile(const ScriptStep& step);
  bool CommandLoadVariables(const ScriptStep& step);
  bool CommandNavigate(const ScriptStep& step, bool& wait);

  // The commands on the page's elements (dom_commands.cpp).
  enum class ElementContent { kValue, kInnerText, kInnerHtml, kSelectedValue };
  enum class InputEvent { kKeyPress, kKeyDown, kKeyUp, kClick, kMouseDown, kMouseUp, kCommand };
  std::shared_ptr<browser::IBrowser> LastAttachedBrowser() const;
  // The element a command's target names; logged when there is none.
  std::shared_ptr<browser::IDomElement> FindTargetElement(const std::string& target);
  bool CommandSetContent(const ScriptStep& step, ElementContent content);
  bool CommandSubmitForm(const ScriptStep& step, bool& wait);
  bool CommandClick(const ScriptStep& step, bool andWait, bool& wait);
  void CommandExec(const ScriptStep& step, bool andWait, bool& wait);
  bool CommandFireEvent(const ScriptStep& step, InputEvent input, bool andWait, bool& wait);
  bool CommandFileDialog(const ScriptStep& step);
  // The command table's entry for each input event command.
  template <InputEvent input, bool andWait>
  static bool FireEvent(CScriptEngine& engine, const ScriptStep& step, bool& wait);
  bool CommandSetCookie(const ScriptStep& step);
  void CommandMinInterval(const ScriptStep& step);
  void CommandAddCustomRule(const ScriptStep& step);
  bool CommandNetwork(const std::string& command, const ScriptStep& step, bool& handled);
  void SetVariable(const std::string& name, std::string value);
};
