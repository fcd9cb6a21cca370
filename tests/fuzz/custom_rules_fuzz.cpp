// Custom rules: the controller's rules text ("name=content type<TAB>pattern" lines) and
// the response bodies they search, up to the results file. The input is the rules text,
// a zero byte, then the body. Rules given as UTF-8 must give a file that is JSON.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/test_state.h"
#include "platform/reg_text.h"
#include "report/custom_rules.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string rulesText(input.substr(0, split));
  const std::string_view body = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  const std::vector<CustomRule> rules = ParseCustomRules(rulesText);
  for (const CustomRule& rule : rules) {
    fuzz::Expect(!rule.name.empty() && !rule.mimeType.empty() && !rule.pattern.empty(), "a rule is complete", input);
  }
  CWinInetRequest request(1);
  request.statusSeen = true;
  request.activitySeen = true;
  request.contentType = "text/html";
  request.body = body;
  request.bodyLength = static_cast<uint32_t>(body.size());
  const std::vector<CWinInetRequest*> requests{&request};
  report::RunCustomRules(requests, rules);
  const std::string json = report::FormatCustomRulesJson(requests);
  if (platform::IsValidUtf8(rulesText)) {
    fuzz::Expect(nlohmann::json::accept(json), "the custom rules file is JSON", input);
  }
  return 0;
}
