#pragma once
// The scratch file that holds the content of a test's last download.
#include <string>

namespace shell {

inline constexpr char kDownloadScratchFile[] = "test2";

// Moves the browser's saved download over `runtimeFolder`/"test2", which then has the
// permissions of the program's other files. False, with the reason logged, when it cannot.
bool KeepLastDownload(const std::string& savedFile, const std::string& runtimeFolder);

}  // namespace shell
