/*
 * Parses the trace tool's command line by searching for each option's text anywhere in the line
 * and copying values into DriverSettings' fixed-size buffers. ReadCommandLine stops at the first
 * missing required option (save file, timeout, host) and returns that option's exit code, leaving
 * the later settings as they were. TakeExportFileName builds the export's file name and then
 * clears save-file mode, so the save file name is used as given only once.
 */
#include "routedrv/command_line.h"

#include <algorithm>
#include <limits>

namespace routedrv {
namespace {

constexpr std::string_view kSavePathOption = "-savePath=";
constexpr std::string_view kSaveFileOption = "-saveFile=";
constexpr std::string_view kTimeoutOption = "-timeout=";
constexpr std::string_view kHtmlOption = "-htm";
constexpr std::string_view kHostOption = "-host=";
constexpr std::string_view kShowOption = "-app";

// The text after the first occurrence of `option`, to the end of the line.
std::optional<std::string_view> ValueOf(std::string_view line, std::string_view option) {
  const auto at = line.find(option);
  if (at == std::string_view::npos) return std::nullopt;
  return line.substr(at + option.size());
}

template <std::size_t N>
void StoreCut(std::array<char, N>& buffer, std::string_view value) {
  // Keeps at most N−1 characters and always terminates them with NUL; for a 260-byte path buffer,
  // 259 characters fit.
  const std::size_t length = std::min(value.size(), N - 1);
  std::copy_n(value.data(), length, buffer.data());
  buffer[length] = '\0';
}

std::string_view UpToSpace(std::string_view value) { return value.substr(0, value.find(' ')); }

// Characters up to the second double quote, leaving the quotes out.
std::string Unquoted(std::string_view value) {
  std::string text;
  int quotes = 0;
  for (char c : value) {
    if (c == '"') {
      // Stops at the second quote. Example: "C:\out" -timeout=5 gives C:\out. Without quotes, the
      // whole remainder of the line is kept.
      if (++quotes == 2) break;
      continue;
    }
    text += c;
  }
  return text;
}

// Leading white space skipped, digits up to the first non-digit, 0 if none.
// Saturates rather than overflowing.
std::int32_t ParseRunTime(std::string_view digits) {
  std::size_t i = 0;
  while (i < digits.size() && (digits[i] == ' ' || (digits[i] >= '\t' && digits[i] <= '\r'))) ++i;
  std::int64_t value = 0;
  for (; i < digits.size() && digits[i] >= '0' && digits[i] <= '9'; ++i) {
    // Clamped at every digit, so value never exceeds INT32_MAX and value*10 cannot overflow int64.
    value = std::min<std::int64_t>(value * 10 + (digits[i] - '0'), std::numeric_limits<std::int32_t>::max());
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::optional<ExitCode> ReadCommandLine(std::string_view commandLine, DriverSettings& settings) {
  if (auto savePath = ValueOf(commandLine, kSavePathOption)) {
    StoreCut(settings.outputPath, Unquoted(*savePath));
    settings.saveFileMode = false;
  }

  // -saveFile= is required. When present, it overwrites any path that -savePath= stored and
  // switches save-file mode back on.
  const auto saveFile = ValueOf(commandLine, kSaveFileOption);
  if (!saveFile) return kNoSaveFile;
  settings.saveFileMode = true;
  StoreCut(settings.outputPath, Unquoted(*saveFile));

  const auto timeout = ValueOf(commandLine, kTimeoutOption);
  if (!timeout) return kNoTimeout;
  const std::string_view runTime = UpToSpace(*timeout);
  // At most kRunTimeDigits characters, up to the first space, are parsed.
  settings.runTimeMs = ParseRunTime(runTime.substr(0, kRunTimeDigits));

  // "-htm" counts when it appears anywhere in the line, including inside other text.
  settings.htmlExport = commandLine.find(kHtmlOption) != std::string_view::npos;

  const auto host = ValueOf(commandLine, kHostOption);
  if (!host) return kNoHost;
  StoreCut(settings.host, UpToSpace(*host));

  settings.showWindow = commandLine.find(kShowOption) != std::string_view::npos;
  return std::nullopt;
}

std::string TakeExportFileName(DriverSettings& settings, ReportFormat format) {
  std::string name(settings.outputPath.data());
  if (!settings.saveFileMode) {
    // Not in save-file mode: outputPath is taken as a folder prefix and a fixed name is appended,
    // then the result is cut to 259 characters.
    name += format == ReportFormat::Html ? "mtr.htm" : "mtr.txt";
    name.resize(std::min(name.size(), kPathCapacity - 1));
  }
  settings.saveFileMode = false;
  return name;
}

}  // namespace routedrv
