/*
 * Reads system and process figures from the Linux /proc files. Processor times come from the
 * aggregate line of /proc/stat and are converted from clock ticks to 100-nanosecond units. Memory
 * figures come from "name: value kB" files and are returned in bytes. Process-group figures first
 * list the group's live members by scanning every /proc/<pid>/stat, then sum each member's PSS or
 * processor time. A missing file or field yields 0 or false rather than an error.
 */
#include "platform/system_figures.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace platform {
namespace {

// Clock ticks become 100-nanosecond units: 250 ticks at 100 ticks per second give 25,000,000.
constexpr uint64_t kHundredNsPerSecond = 10'000'000;

// The number after "<field>:" in a "name: value kB" file such as /proc/meminfo.
uint64_t KilobyteField(const char* file, const std::string& field) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // The field must start the line and be followed directly by a colon; a missing file or field
    // gives 0, and kB are returned as bytes.
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      std::istringstream values(line.substr(field.size() + 1));
      uint64_t kilobytes = 0;
      if (values >> kilobytes) return kilobytes * 1024;
    }
  }
  return 0;
}

}  // namespace

bool ReadCpuTimes(CpuTimes& out) {
  std::ifstream in("/proc/stat");
  std::string label;
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  // Only the first line, the sum over all processors labelled "cpu", is read; a per-processor
  // label such as "cpu0" is rejected.
  if (!(in >> label >> user >> nice >> system >> idle >> iowait >> irq >> softirq) || label != "cpu") return false;
  long ticksPerSecond = sysconf(_SC_CLK_TCK);
  if (ticksPerSecond <= 0) return false;
  auto toHundredNs = [&](uint64_t jiffies) {
    // Multiplying before dividing keeps sub-tick precision; overflow would need ticks beyond any
    // real uptime.
    return jiffies * kHundredNsPerSecond / static_cast<uint64_t>(ticksPerSecond);
  };
  // Waiting for I/O is idle time of the processor.
  out.idle = toHundredNs(idle + iowait);
  // The kernel figure counts idle time as well, so kernel plus user covers all the fields read.
  out.kernel = toHundredNs(system + irq + softirq + idle + iowait);
  out.user = toHundredNs(user + nice);
  return true;
}

uint64_t ProcessWorkingSetBytes() { return KilobyteField("/proc/self/status", "VmRSS"); }

std::vector<pid_t> ProcessGroupMembers(pid_t group) {
  std::vector<pid_t> members;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (name) state ppid pgrp ...", where the name may hold anything.
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // Searching from the end skips any ')' inside the name.
    const auto nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos) continue;
    char state = 0;
    long parent = 0, processGroup = 0;
    if (sscanf(line.c_str() + nameEnd + 1, " %c %ld %ld", &state, &parent, &processGroup) != 3) continue;
    // Zombie ('Z') and dead ('X') entries are left out.
    if (processGroup == group && state != 'Z' && state != 'X') members.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return members;
}

uint64_t ProcessGroupPssBytes(pid_t group) {
  uint64_t total = 0;
  for (const pid_t member : ProcessGroupMembers(group)) {
    const std::string rollup = "/proc/" + std::to_string(member) + "/smaps_rollup";
    // A member that exits between listing and reading adds 0.
    total += KilobyteField(rollup.c_str(), "Pss");
  }
  return total;
}

uint64_t ProcessGroupCpuNs(pid_t group) {
  uint64_t total = 0;
  for (const pid_t member : ProcessGroupMembers(group)) {
    // The first figure is the time on a processor in nanoseconds, of all its threads.
    std::ifstream schedstat("/proc/" + std::to_string(member) + "/schedstat");
    uint64_t ns = 0;
    if (schedstat >> ns) total += ns;
  }
  return total;
}

uint64_t PhysicalMemoryBytes() { return KilobyteField("/proc/meminfo", "MemTotal"); }

// /proc/net/snmp holds a "Tcp:" line of field names followed by a "Tcp:" line of values.
bool ReadTcpSegments(TcpSegments& out) {
  std::ifstream in("/proc/net/snmp");
  std::string line;
  std::vector<std::string> names;
  while (std::getline(in, line)) {
    // Tests that the line starts with "Tcp:".
    if (line.rfind("Tcp:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    // The first "Tcp:" line holds the field names, the next one their values.
    if (names.empty()) {
      names = std::move(words);
      continue;
    }
    auto figure = [&](const char* name) -> const std::string* {
      // Bounded by both lists, so a short value line yields nullptr for fields past its end.
      for (size_t i = 0; i < names.size() && i < words.size(); ++i) {
        if (names[i] == name) return &words[i];
      }
      return nullptr;
    };
    const std::string* sent = figure("OutSegs");
    const std::string* retransmitted = figure("RetransSegs");
    if (!sent || !retransmitted) return false;
    out.sent = strtoull(sent->c_str(), nullptr, 10);
    out.retransmitted = strtoull(retransmitted->c_str(), nullptr, 10);
    return true;
  }
  // A file without a "Tcp:" value line gives false.
  return false;
}

}  // namespace platform
