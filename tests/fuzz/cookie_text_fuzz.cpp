// Cookie texts as a script's "setCookie" gives them, parsed the way a browser parses a
// Set-Cookie value before they go to the browser's cookie store.
#include <cstdint>
#include <string_view>

#include "browser/cookie_text.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cookie = browser::ParseCookieText(text, 1'700'000'000);
  if (!cookie) return 0;
  fuzz::Expect(!cookie->name.empty(), "a cookie has a name", text);
  fuzz::Expect(cookie->path.empty() || cookie->path.front() == '/', "a cookie path is absolute", text);
  return 0;
}
