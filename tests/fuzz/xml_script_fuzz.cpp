// XML scripts: a file as its author writes it, read into steps. The start comes first,
// pages and their actions after it, each action of a known kind.
#include <cstdint>
#include <string_view>

#include "script/xml_script.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto steps = ParseXmlScript(text);
  if (!steps) return 0;
  fuzz::Expect(!steps->empty() && steps->front().kind == XmlStep::Kind::kStartUrl, "the start comes first", text);
  for (size_t i = 1; i < steps->size(); ++i) {
    const XmlStep::Kind kind = (*steps)[i].kind;
    fuzz::Expect(kind != XmlStep::Kind::kStartUrl, "one start only", text);
    if (i == 1) fuzz::Expect(kind == XmlStep::Kind::kPage, "a page follows the start", text);
  }
  return 0;
}
