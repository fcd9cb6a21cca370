#pragma once
// One 100 ms sample of the progress sampler.
#include <cstdint>

struct ProgressSample {
  int32_t offsetMs = 0;
  int64_t time = 0;  // 0 for samples filled in between two real ones
  int32_t bandwidthBps = 0;
  double cpuPercent = 0.0;
  int32_t memoryKb = 0;
};
