#include "base/step_name.h"

namespace base {

void ApplyStepName(std::string& eventName, std::string_view stepName, WithoutPlaceholder withoutPlaceholder) {
  if (stepName.empty()) return;
  if (eventName.empty()) {
    eventName = stepName;
    return;
  }
  constexpr std::string_view kPlaceholder = "%STEP%";
  bool replaced = false;
  for (size_t at = eventName.find(kPlaceholder); at != std::string::npos;
       at = eventName.find(kPlaceholder, at + stepName.size())) {
    eventName.replace(at, kPlaceholder.size(), stepName);
    replaced = true;
  }
  if (!replaced && withoutPlaceholder == WithoutPlaceholder::kAppendStepName) {
    eventName += '_';
    eventName += stepName;
  }
}

}  // namespace base
