// The text script language: a script file as the controller or a script's author writes
// it, cut into steps, and the number parse every numeric argument goes through.
#include <cstdint>
#include <string_view>

#include "base/header_text.h"
#include "script/script_engine.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const ScriptStep& step : ParseScriptText(text)) {
    fuzz::Expect(!step.command.empty(), "a step has a command", text);
    fuzz::Expect(step.command == TrimSpace(step.command) && step.target == TrimSpace(step.target),
                 "command and target are trimmed", text);
    for (const std::string* field : {&step.command, &step.target, &step.value}) {
      fuzz::Expect(field->find_first_of("\r\n") == std::string::npos, "a field stays on its line", text);
    }
    fuzz::Expect(step.command.find('\t') == std::string::npos && step.target.find('\t') == std::string::npos,
                 "fields are split at tabs", text);
    ParseScriptInteger(step.target);
    ParseScriptInteger(step.value);
  }
  ParseScriptInteger(text);
  return 0;
}
