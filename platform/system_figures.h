#pragma once
// Processor, memory and TCP figures of the system and of this process.
#include <cstdint>

namespace platform {

// System processor times in 100-nanosecond units; kernel includes idle, as the
// engine's CPU arithmetic expects.
struct CpuTimes {
  uint64_t idle = 0;
  uint64_t kernel = 0;
  uint64_t user = 0;
};
bool ReadCpuTimes(CpuTimes& out);

uint64_t ProcessWorkingSetBytes();
uint64_t PhysicalMemoryBytes();

struct TcpSegments {
  uint64_t sent = 0;
  uint64_t retransmitted = 0;
};
bool ReadTcpSegments(TcpSegments& out);

}  // namespace platform
