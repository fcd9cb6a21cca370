// HTTP dates as response headers and cookies carry them (Date, Expires, Last-Modified).
// A date that is read must read back the same once the program writes it out.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http_date.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// A leap second at the end of 9999 reads as a moment of the year 10000, which has no
// four-digit form.
constexpr int64_t kYear10000 = 253'402'300'800;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto seconds = base::ParseHttpDate(text);
  if (!seconds || *seconds >= kYear10000) return 0;
  const std::string written = base::FormatHttpDate(*seconds);
  fuzz::Expect(base::ParseHttpDate(written) == seconds, "a written date reads back the same", text);
  return 0;
}
