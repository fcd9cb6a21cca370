#pragma once
// What a fuzz target insists on beyond "no crash": a broken expectation prints the input
// and aborts, which both libFuzzer and the corpus replay report as a failure.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

inline void Expect(bool holds, const char* what, std::string_view input) {
  if (holds) return;
  std::fprintf(stderr, "fuzz expectation failed: %s\ninput (%zu bytes): %.*s\n", what, input.size(),
               static_cast<int>(input.size()), input.data());
  std::abort();
}

}  // namespace fuzz
