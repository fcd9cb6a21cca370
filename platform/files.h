#pragma once
// File-system helpers shared by the value store, the locks and the log.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Creates the folder and its missing parents; the last one gets `mode` (less the umask).
bool MakeDirectories(const std::string& path, mode_t mode);

// Makes sure `path` is a folder that only this user can write to, creating it 0700 when
// missing. False when it exists but is not a folder of ours that others cannot write.
bool EnsurePrivateDirectory(const std::string& path);

// The whole content of a file; nullopt when it cannot be read. Missing files set
// `missing` and read as nullopt.
std::optional<std::string> ReadWholeFile(const std::string& path, bool* missing = nullptr);

// Writes `contents` to a new file beside `path`, flushes it to disk and renames it over
// `path`, so readers see either the old or the new file. A new file gets `mode` less the
// umask; a replaced file keeps its permission bits.
bool ReplaceFileAtomically(const std::string& path, std::string_view contents, mode_t mode);

std::string ErrnoText();

// The folder of the running program's executable; "." when it cannot be told.
std::string ProgramDirectory();

}  // namespace platform
