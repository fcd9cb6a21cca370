#pragma once
// Reading a ZIP archive back: the name, method and bytes of each entry, in archive order.
#include <minizip/unzip.h>

#include <string>
#include <vector>

namespace report_test {

struct ZipEntry {
  std::string name;
  int method = 0;
  std::string bytes;
  bool operator==(const ZipEntry&) const = default;
};

// None when the file is no ZIP archive.
inline std::vector<ZipEntry> ReadZip(const std::string& path) {
  std::vector<ZipEntry> entries;
  unzFile archive = unzOpen64(path.c_str());
  if (archive == nullptr) return entries;
  for (int more = unzGoToFirstFile(archive); more == UNZ_OK; more = unzGoToNextFile(archive)) {
    unz_file_info64 info{};
    char name[256] = "";
    unzGetCurrentFileInfo64(archive, &info, name, sizeof name, nullptr, 0, nullptr, 0);
    ZipEntry entry{name, static_cast<int>(info.compression_method), std::string(info.uncompressed_size, '\0')};
    unzOpenCurrentFile(archive);
    const int read = unzReadCurrentFile(archive, entry.bytes.data(), static_cast<unsigned>(entry.bytes.size()));
    entry.bytes.resize(read > 0 ? static_cast<size_t>(read) : 0);
    unzCloseCurrentFile(archive);
    entries.push_back(std::move(entry));
  }
  unzClose(archive);
  return entries;
}

}  // namespace report_test
