// The "%STEP%" placeholder of an event name.
#include "base/step_name.h"

#include <gtest/gtest.h>

namespace {

using base::WithoutPlaceholder;

TEST(StepName, Table) {
  const struct {
    const char* eventName;
    const char* stepName;
    WithoutPlaceholder rule;
    const char* expected;
  } cases[] = {
      {"Shop %STEP%", "Cart", WithoutPlaceholder::kLeaveAsIs, "Shop Cart"},
      {"%STEP%-%STEP%", "Cart", WithoutPlaceholder::kLeaveAsIs, "Cart-Cart"},
      {"%STEP%-%STEP%", "Cart", WithoutPlaceholder::kAppendStepName, "Cart-Cart"},
      {"Shop", "Cart", WithoutPlaceholder::kLeaveAsIs, "Shop"},
      {"Shop", "Cart", WithoutPlaceholder::kAppendStepName, "Shop_Cart"},
      {"", "Cart", WithoutPlaceholder::kAppendStepName, "Cart"},
      {"Shop %STEP%", "", WithoutPlaceholder::kAppendStepName, "Shop %STEP%"},
      // A step name holding the placeholder is not replaced again.
      {"a %STEP% b", "%STEP%", WithoutPlaceholder::kLeaveAsIs, "a %STEP% b"},
  };
  for (const auto& c : cases) {
    std::string name = c.eventName;
    base::ApplyStepName(name, c.stepName, c.rule);
    EXPECT_EQ(name, c.expected) << c.eventName << " / " << c.stepName;
  }
}

}  // namespace
