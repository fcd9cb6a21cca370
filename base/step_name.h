#pragma once
// The event name of a scripted step: the "%STEP%" placeholders in the configured name take
// the step's name.
#include <string>
#include <string_view>

namespace base {

enum class WithoutPlaceholder {
  kLeaveAsIs,
  kAppendStepName,  // "_" and the step name
};

// An empty step name changes nothing; an empty event name becomes the step name.
void ApplyStepName(std::string& eventName, std::string_view stepName, WithoutPlaceholder withoutPlaceholder);

}  // namespace base
