#pragma once
// A user timing mark of the page and when it was made.
#include <cstdint>
#include <string>

struct TimedEvent {
  std::string name;
  int64_t time = 0;
};
