#pragma once
// The registry-editor text format ("Windows Registry Editor Version 5.00") of the value
// store files and of `loadprobe reg import/export`, and the in-memory keys of one root.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/registry.h"

namespace platform {

inline constexpr std::string_view kRegTextHeader = "Windows Registry Editor Version 5.00";

// "HKEY_CURRENT_USER" / "HKEY_LOCAL_MACHINE".
std::string_view RegRootName(RegRoot root);
// Full root names, and with `allowShortNames` also "HKCU" / "HKLM"; ASCII case ignored.
std::optional<RegRoot> ParseRegRootName(std::string_view name, bool allowShortNames);

// A key path below its root without leading or trailing backslashes; nullopt when a
// component is empty ("A\\\\B").
std::optional<std::string> NormalizeKeyPath(std::string_view path);

// One key with its values in the order they were first written ("" is the default value).
struct RegKeyEntry {
  std::string path;
  std::vector<std::pair<std::string, RegValue>> values;

  const RegValue* FindValue(std::string_view name) const;
  void SetValue(std::string_view name, RegValue value);
  bool EraseValue(std::string_view name);
};

// The keys of one root. Paths must be normalised; they match without regard to ASCII case.
class RegTree {
 public:
  const RegKeyEntry* Find(std::string_view path) const;
  RegKeyEntry* Find(std::string_view path);
  // The key, created with its missing parents.
  RegKeyEntry& Ensure(std::string_view path);
  // Removes the key and every key below it; false when it was not there.
  bool EraseSubtree(std::string_view path);
  // The key and every key below it, parents before children.
  std::vector<const RegKeyEntry*> Subtree(std::string_view path) const;
  // Names (last path component) of the direct subkeys.
  std::vector<std::string> SubkeyNames(std::string_view path) const;

 private:
  struct PathOrder {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  std::map<std::string, RegKeyEntry, PathOrder> keys_;
};

// One line of effect of a registry-editor text, in file order.
struct RegStatement {
  enum class Kind { CreateKey, DeleteKey, SetValue, DeleteValue };
  Kind kind = Kind::CreateKey;
  RegRoot root = RegRoot::CurrentUser;
  std::string keyPath;
  std::string valueName;
  RegValue value;
};

// Parses UTF-8 text (a leading byte-order mark is skipped). Empty text has no statements.
// On failure `error` names the line and the fault.
bool ParseRegText(std::string_view text, std::vector<RegStatement>& statements, std::string& error);
// Text as registry tools save it: UTF-16LE with a byte-order mark becomes UTF-8; anything
// else is taken as UTF-8. nullopt when the UTF-16 is malformed.
std::optional<std::string> DecodeRegFileBytes(std::string_view bytes);
// Applies the statements of `root` to `tree`, in order.
void ApplyRegStatements(const std::vector<RegStatement>& statements, RegRoot root, RegTree& tree);

// The header and the keys, each key followed by one blank line.
std::string FormatRegText(RegRoot root, const std::vector<const RegKeyEntry*>& keys);

// Converts text between iconv encodings; nullopt on malformed input.
std::optional<std::string> ConvertText(const char* to, const char* from, std::string_view input);
// UTF-16 code units of UTF-8 text, as the registry counts a string's characters.
size_t Utf16Length(std::string_view utf8);
bool IsValidUtf8(std::string_view text);

}  // namespace platform
