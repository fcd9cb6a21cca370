// The trace tool's command line and the driver settings read from it.
// Portable, so the parsing rules are tested natively.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace routedrv {

// Exit codes of the trace tool's process.
enum ExitCode : std::int32_t {
  kReportWritten = 999,
  kNoSaveFile = -9,
  kNoTimeout = -11,
  kNoHost = -12,
  kShowWindowNotDiverted = -13,
  kDiversionNotSwitchedOn = -14,
  kOutputNotOpened = -15,
  kHostUnresolved = -16,
};

inline constexpr std::size_t kPathCapacity = 260;   // including the terminating NUL
inline constexpr std::size_t kHostCapacity = 1024;  // including the terminating NUL
inline constexpr std::size_t kRunTimeDigits = 34;

struct DriverSettings {
  std::array<char, kPathCapacity> outputPath{};
  bool saveFileMode = false;  // clear: the export appends a file name to outputPath
  std::int32_t runTimeMs = 0;
  bool htmlExport = false;
  bool showWindow = false;
  std::array<char, kHostCapacity> host{};
};

// Reads the options in their fixed order. Returns the exit code of the first
// missing required option, or nothing when the line is complete.
std::optional<ExitCode> ReadCommandLine(std::string_view commandLine, DriverSettings& settings);

enum class ReportFormat : std::uint8_t { Text, Html };

// Name of the file an export writes; consumes save-file mode.
std::string TakeExportFileName(DriverSettings& settings, ReportFormat format);

}  // namespace routedrv
