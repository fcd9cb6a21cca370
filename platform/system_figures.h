#pragma once
// Processor, memory and TCP figures of the system and of this process.
#include <sys/types.h>

#include <cstdint>
#include <vector>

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
// The live processes (zombies aside) of a process group.
std::vector<pid_t> ProcessGroupMembers(pid_t group);
// The proportional set size of a process group's live members: a page they share counts
// once in all, split among them. A member that ends while it is read counts nothing.
uint64_t ProcessGroupPssBytes(pid_t group);
// The processor time the group's live members have run so far, in nanoseconds.
uint64_t ProcessGroupCpuNs(pid_t group);
uint64_t PhysicalMemoryBytes();

struct TcpSegments {
  uint64_t sent = 0;
  uint64_t retransmitted = 0;
};
bool ReadTcpSegments(TcpSegments& out);

}  // namespace platform
