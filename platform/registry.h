#pragma once
// The value store: per-user and machine-wide registry-editor text files (".reg", UTF-8)
// that a controller and loadprobe share. Every read sees the file as it is now; every
// write takes an exclusive lock and replaces the file atomically.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

enum class RegRoot { CurrentUser, LocalMachine };

// Values of other registry types found in a store file keep their type number and bytes.
enum class RegType : uint32_t { String = 1, ExpandString = 2, Binary = 3, Dword = 4 };

struct RegValue {
  RegType type = RegType::String;
  std::vector<uint8_t> data;  // strings are UTF-8 without terminator; DWORDs little-endian
};

// A key handle. Keys are addressed by their path below the root ("Software\\Talvorline\\QRM"),
// matched without regard to case as the registry does.
class RegistryKey {
 public:
  // Opens an existing key; nullopt when it does not exist (never an error).
  static std::optional<RegistryKey> Open(RegRoot root, std::string_view path);
  // Opens the key, creating it and its parents when missing.
  static std::optional<RegistryKey> Create(RegRoot root, std::string_view path);

  // DWORD read rule: absent, of another type, or with more than 4 bytes of data: false and
  // `out` untouched. Shorter data is zero-extended.
  bool ReadDword(std::string_view name, uint32_t& out) const;
  // String read rule: a string or expandable string whose length in characters, counting
  // the terminator, fits within maxChars; anything else counts as absent.
  bool ReadString(std::string_view name, size_t maxChars, std::string& out) const;
  std::optional<RegValue> ReadValue(std::string_view name) const;

  bool WriteDword(std::string_view name, uint32_t value) const;
  bool WriteString(std::string_view name, std::string_view value) const;
  bool WriteValue(std::string_view name, const RegValue& value) const;
  // Deleting a value that is not there succeeds.
  bool DeleteValue(std::string_view name) const;
  bool DeleteAllValues() const;

  // Every value in the order it was first written; the default value has the name "".
  std::vector<std::pair<std::string, RegValue>> ReadAllValues() const;
  // Names of the direct subkeys.
  std::vector<std::string> SubkeyNames() const;

  // Deletes the key with everything below it; false when it is not there or the store
  // could not be written.
  static bool DeleteTree(RegRoot root, std::string_view path);

  RegRoot root() const { return root_; }
  const std::string& path() const { return path_; }

 private:
  RegistryKey(RegRoot root, std::string path) : root_(root), path_(std::move(path)) {}
  RegRoot root_;
  std::string path_;
};

// Applies a registry-editor text ("Windows Registry Editor Version 5.00") to the stores,
// all or nothing per root; on failure `error` says why.
bool ImportRegText(std::string_view text, std::string& error);
// The key and its subkeys as registry-editor text; nullopt when the key does not exist.
std::optional<std::string> ExportRegText(RegRoot root, std::string_view path);

// The folder of the two store files: $LOADPROBE_REGISTRY_DIR, else ~/.config/loadprobe.
std::string RegistryDirectory();
// Whether this process found a store file of the root that could not be parsed, and set
// it aside (whatever it held is lost to this process).
bool StoreWasSetAside(RegRoot root);
// The store file of a root inside that folder.
std::string RegistryFilePath(RegRoot root);

}  // namespace platform
