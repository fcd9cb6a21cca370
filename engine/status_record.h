#pragma once
// A status line of the browser ("Waiting for HOST...") and when it was shown.
#include <cstdint>
#include <string>

struct StatusRecord {
  std::string text;
  int64_t time = 0;
};
