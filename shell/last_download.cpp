#include "shell/last_download.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/log.h"

namespace shell {
namespace {

constexpr mode_t kScratchFileMode = 0664;

}  // namespace

bool KeepLastDownload(const std::string& savedFile, const std::string& runtimeFolder) {
  const std::string scratch = runtimeFolder + "/" + kDownloadScratchFile;
  // The browser saves into a folder beside the scratch file, so this is one rename.
  if (std::rename(savedFile.c_str(), scratch.c_str()) != 0) {
    platform::Log("[VeltraneExe] - The download %s cannot become %s: %s\n", savedFile.c_str(), scratch.c_str(),
                  strerror(errno));
    return false;
  }
  const mode_t mask = umask(0);
  umask(mask);
  chmod(scratch.c_str(), kScratchFileMode & ~mask);
  return true;
}

}  // namespace shell
