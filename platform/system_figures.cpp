#include "platform/system_figures.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace platform {
namespace {

constexpr uint64_t kHundredNsPerSecond = 10'000'000;

// The number after "<field>:" in a "name: value kB" file such as /proc/meminfo.
uint64_t KilobyteField(const char* file, const std::string& field) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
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
  if (!(in >> label >> user >> nice >> system >> idle >> iowait >> irq >> softirq) || label != "cpu") return false;
  long ticksPerSecond = sysconf(_SC_CLK_TCK);
  if (ticksPerSecond <= 0) return false;
  auto toHundredNs = [&](uint64_t jiffies) { return jiffies * kHundredNsPerSecond / static_cast<uint64_t>(ticksPerSecond); };
  // Waiting for I/O is idle time of the processor.
  out.idle = toHundredNs(idle + iowait);
  out.kernel = toHundredNs(system + irq + softirq + idle + iowait);
  out.user = toHundredNs(user + nice);
  return true;
}

uint64_t ProcessWorkingSetBytes() { return KilobyteField("/proc/self/status", "VmRSS"); }

uint64_t PhysicalMemoryBytes() { return KilobyteField("/proc/meminfo", "MemTotal"); }

// /proc/net/snmp holds a "Tcp:" line of field names followed by a "Tcp:" line of values.
bool ReadTcpSegments(TcpSegments& out) {
  std::ifstream in("/proc/net/snmp");
  std::string line;
  std::vector<std::string> names;
  while (std::getline(in, line)) {
    if (line.rfind("Tcp:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    if (names.empty()) {
      names = std::move(words);
      continue;
    }
    auto figure = [&](const char* name) -> const std::string* {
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
  return false;
}

}  // namespace platform
