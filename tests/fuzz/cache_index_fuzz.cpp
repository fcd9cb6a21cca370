// The cache index file in the browser's profile folder: read at the start of a repeat
// view whatever a previous run, a crash or a person left in it. What is read must be
// saved and read back unchanged.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "browser/cache_index.h"
#include "platform/files.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

std::string ResavedText(const std::string& path) {
  browser::CacheIndex index(path);
  index.Load();
  index.Save();
  return platform::ReadWholeFile(path).value_or(std::string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // One scratch file per process, removed when it ends.
  static const struct Scratch {
    std::string path =
        (std::filesystem::temp_directory_path() / ("cache_index_fuzz." + std::to_string(getpid()))).string();
    ~Scratch() { std::filesystem::remove(path); }
  } scratch;
  const std::string& kPath = scratch.path;
  if (!platform::ReplaceFileAtomically(kPath, text, 0600)) return 0;
  browser::CacheIndex index(kPath);
  fuzz::Expect(index.Load(), "an existing file is read", text);
  index.ExpireEntries(1'700'000'000'000, 50);
  index.DeleteEntriesExpiringBefore(1'700'000'000);
  const std::string once = ResavedText(kPath);
  fuzz::Expect(ResavedText(kPath) == once, "a saved index reads back the same", text);
  return 0;
}
