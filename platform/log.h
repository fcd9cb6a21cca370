#pragma once
// The diagnostic log: "[Veltrane] ..." lines go to loadprobe.log in the runtime folder
// and, when LOADPROBE_DEBUG is set, to standard error. Lines carry their own "\n".
#include <functional>
#include <string>
#include <string_view>

namespace platform {

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogText(std::string_view text);

// $LOADPROBE_RUNTIME_DIR, else $XDG_RUNTIME_DIR/loadprobe, else /tmp/loadprobe-<uid>;
// created 0700. A folder that is not ours alone is not used: a fresh private one under
// /tmp takes its place.
std::string RuntimeDirectory();

// Tests capture the lines; nullptr restores the file and standard-error outputs.
void SetLogSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace platform
