#include "platform/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/reg_text.h"

namespace platform {
namespace {

// Store files and the folder may be shared with the controller's group, never with others.
constexpr mode_t kStoreFileMode = 0664;
constexpr mode_t kStoreFolderMode = 0775;

// The sidecar file that readers lock shared and writers exclusively. It is never
// replaced, so every process locks the same inode while the store file itself is renamed.
class StoreLock {
 public:
  StoreLock(const std::string& storePath, int operation, bool createFolder) {
    if (createFolder && !MakeDirectories(RegistryDirectory(), kStoreFolderMode)) return;
    std::string lockPath = storePath + ".lock";
    fd_ = open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kStoreFileMode);
    if (fd_ < 0) return;
    while (flock(fd_, operation) != 0) {
      if (errno != EINTR) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~StoreLock() {
    if (fd_ >= 0) close(fd_);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Readers that must move a broken file aside need the writers' lock first.
  bool Upgrade() { return fd_ >= 0 && flock(fd_, LOCK_EX) == 0; }

 private:
  int fd_ = -1;
};

std::atomic<bool> userStoreSetAside{false};
std::atomic<bool> machineStoreSetAside{false};

// Keeps a file that cannot be parsed (or read) under a new name next to it, never
// overwriting an earlier one.
void SetAsideCorruptFile(RegRoot root, const std::string& path, const std::string& fault) {
  (root == RegRoot::CurrentUser ? userStoreSetAside : machineStoreSetAside) = true;
  char stamp[32];
  time_t now = time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string aside = path + ".corrupt-" + stamp;
  for (int attempt = 1; renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0; ++attempt) {
    if (errno != EEXIST || attempt > 100) {
      Log("[Veltrane] - registry store %s cannot be parsed (%s) and could not be kept aside: %s\n", path.c_str(),
          fault.c_str(), ErrnoText().c_str());
      return;
    }
    aside = path + ".corrupt-" + stamp + "-" + std::to_string(attempt);
  }
  Log("[Veltrane] - registry store %s cannot be used (%s); kept as %s, starting with an empty store\n", path.c_str(),
      fault.c_str(), aside.c_str());
}

enum class LoadResult { Loaded, Corrupt, Unreadable };

LoadResult LoadTree(const std::string& path, RegRoot root, RegTree& tree, std::string& fault) {
  bool missing = false;
  auto bytes = ReadWholeFile(path, &missing);
  if (!bytes) {
    fault = ErrnoText();
    return missing ? LoadResult::Loaded : LoadResult::Unreadable;
  }
  std::vector<RegStatement> statements;
  if (!ParseRegText(*bytes, statements, fault)) return LoadResult::Corrupt;
  if (auto foreign =
          std::find_if(statements.begin(), statements.end(), [&](const RegStatement& s) { return s.root != root; });
      foreign != statements.end()) {
    fault = "holds a key of " + std::string(RegRootName(foreign->root));
    return LoadResult::Corrupt;
  }
  ApplyRegStatements(statements, root, tree);
  return LoadResult::Loaded;
}

// The keys of a root as they are in its file now. A broken file reads as an empty store.
RegTree ReadStore(RegRoot root) {
  RegTree tree;
  std::string path = RegistryFilePath(root);
  // Without a lock file (a folder we may only read) writers' atomic replace still
  // gives whole files.
  StoreLock lock(path, LOCK_SH, false);
  std::string fault;
  switch (LoadTree(path, root, tree, fault)) {
    case LoadResult::Loaded: return tree;
    case LoadResult::Unreadable:
      Log("[Veltrane] - registry store %s cannot be read: %s\n", path.c_str(), fault.c_str());
      return RegTree();
    case LoadResult::Corrupt: break;
  }
  tree = RegTree();
  if (!lock.Upgrade()) {
    Log("[Veltrane] - registry store %s cannot be parsed (%s); reading it as empty\n", path.c_str(), fault.c_str());
    return tree;
  }
  // Look again under the writers' lock: a writer may have replaced the file meanwhile.
  if (LoadTree(path, root, tree, fault) == LoadResult::Corrupt) {
    SetAsideCorruptFile(root, path, fault);
    tree = RegTree();
  }
  return tree;
}

// Reads the store under the writers' lock, lets `change` edit it and writes it back when
// `change` reports a modification. False when the change failed or could not be stored.
bool UpdateStore(RegRoot root, const std::function<bool(RegTree&, bool& modified)>& change) {
  std::string path = RegistryFilePath(root);
  StoreLock lock(path, LOCK_EX, true);
  if (!lock.held()) {
    Log("[Veltrane] - registry store %s cannot be locked: %s\n", path.c_str(), ErrnoText().c_str());
    return false;
  }
  RegTree tree;
  std::string fault;
  switch (LoadTree(path, root, tree, fault)) {
    case LoadResult::Loaded: break;
    case LoadResult::Unreadable:
    case LoadResult::Corrupt:
      // A write must not be lost to a broken store (the result of a test above all): the
      // broken file is kept aside and the write starts a new one.
      SetAsideCorruptFile(root, path, fault);
      tree = RegTree();
      break;
  }
  bool modified = false;
  if (!change(tree, modified)) return false;
  if (!modified) return true;
  if (!ReplaceFileAtomically(path, FormatRegText(root, tree.Subtree("")), kStoreFileMode)) {
    Log("[Veltrane] - registry store %s cannot be written: %s\n", path.c_str(), ErrnoText().c_str());
    return false;
  }
  return true;
}

// Names and paths end up in the line-based file: control characters would break it.
bool IsStorableName(std::string_view name) {
  return std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Text is UTF-8 and ends at its first zero, as registry strings do: a zero inside would
// cut the text short the next time the file is read.
bool IsStorableValue(const RegValue& value) {
  if (value.type != RegType::String && value.type != RegType::ExpandString) return true;
  const std::string_view text(reinterpret_cast<const char*>(value.data.data()), value.data.size());
  return IsValidUtf8(text) && text.find('\0') == std::string_view::npos;
}

}  // namespace

std::string RegistryDirectory() {
  if (const char* own = getenv("LOADPROBE_REGISTRY_DIR"); own && *own) return own;
  const char* home = getenv("HOME");
  if (!home || !*home) {
    const passwd* account = getpwuid(getuid());
    home = account ? account->pw_dir : "";
  }
  return std::string(home) + "/.config/loadprobe";
}

bool StoreWasSetAside(RegRoot root) {
  return root == RegRoot::CurrentUser ? userStoreSetAside.load() : machineStoreSetAside.load();
}

std::string RegistryFilePath(RegRoot root) {
  return RegistryDirectory() + "/" + std::string(RegRootName(root)) + ".reg";
}

std::optional<RegistryKey> RegistryKey::Open(RegRoot root, std::string_view path) {
  auto normalized = NormalizeKeyPath(path);
  if (!normalized) return std::nullopt;
  // The root key itself always exists.
  if (!normalized->empty() && !ReadStore(root).Find(*normalized)) return std::nullopt;
  return RegistryKey(root, *normalized);
}

std::optional<RegistryKey> RegistryKey::Create(RegRoot root, std::string_view path) {
  auto normalized = NormalizeKeyPath(path);
  if (!normalized || !IsStorableName(*normalized)) return std::nullopt;
  if (normalized->empty() || ReadStore(root).Find(*normalized)) return RegistryKey(root, *normalized);
  bool stored = UpdateStore(root, [&](RegTree& tree, bool& modified) {
    modified = !tree.Find(*normalized);
    tree.Ensure(*normalized);
    return true;
  });
  if (!stored) return std::nullopt;
  return RegistryKey(root, *normalized);
}

std::optional<RegValue> RegistryKey::ReadValue(std::string_view name) const {
  RegTree tree = ReadStore(root_);
  const RegKeyEntry* key = tree.Find(path_);
  const RegValue* value = key ? key->FindValue(name) : nullptr;
  if (!value) return std::nullopt;
  return *value;
}

bool RegistryKey::ReadDword(std::string_view name, uint32_t& out) const {
  auto value = ReadValue(name);
  if (!value || value->type != RegType::Dword || value->data.size() > 4) return false;
  uint32_t number = 0;
  for (size_t i = 0; i < value->data.size(); ++i) number |= static_cast<uint32_t>(value->data[i]) << (8 * i);
  out = number;
  return true;
}

bool RegistryKey::ReadString(std::string_view name, size_t maxChars, std::string& out) const {
  auto value = ReadValue(name);
  if (!value || (value->type != RegType::String && value->type != RegType::ExpandString)) return false;
  std::string_view text(reinterpret_cast<const char*>(value->data.data()), value->data.size());
  if (Utf16Length(text) + 1 > maxChars) return false;
  out.assign(text);
  return true;
}

bool RegistryKey::WriteValue(std::string_view name, const RegValue& value) const {
  if (!IsStorableName(name) || !IsStorableValue(value)) return false;
  return UpdateStore(root_, [&](RegTree& tree, bool& modified) {
    // A key deleted by someone else since it was opened takes no values.
    RegKeyEntry* key = path_.empty() ? &tree.Ensure(path_) : tree.Find(path_);
    if (!key) return false;
    key->SetValue(name, value);
    modified = true;
    return true;
  });
}

bool RegistryKey::WriteDword(std::string_view name, uint32_t value) const {
  return WriteValue(name, RegValue{RegType::Dword,
                                   {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                    static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)}});
}

bool RegistryKey::WriteString(std::string_view name, std::string_view value) const {
  return WriteValue(name, RegValue{RegType::String, std::vector<uint8_t>(value.begin(), value.end())});
}

bool RegistryKey::DeleteValue(std::string_view name) const {
  return UpdateStore(root_, [&](RegTree& tree, bool& modified) {
    RegKeyEntry* key = tree.Find(path_);
    modified = key && key->EraseValue(name);
    return true;
  });
}

bool RegistryKey::DeleteAllValues() const {
  return UpdateStore(root_, [&](RegTree& tree, bool& modified) {
    RegKeyEntry* key = tree.Find(path_);
    modified = key && !key->values.empty();
    if (modified) key->values.clear();
    return true;
  });
}

std::vector<std::pair<std::string, RegValue>> RegistryKey::ReadAllValues() const {
  RegTree tree = ReadStore(root_);
  const RegKeyEntry* key = tree.Find(path_);
  return key ? key->values : std::vector<std::pair<std::string, RegValue>>();
}

std::vector<std::string> RegistryKey::SubkeyNames() const { return ReadStore(root_).SubkeyNames(path_); }

bool RegistryKey::DeleteTree(RegRoot root, std::string_view path) {
  auto normalized = NormalizeKeyPath(path);
  if (!normalized || normalized->empty()) return false;
  return UpdateStore(root, [&](RegTree& tree, bool& modified) {
    modified = tree.EraseSubtree(*normalized);
    return modified;
  });
}

bool ImportRegText(std::string_view text, std::string& error) {
  std::vector<RegStatement> statements;
  if (!ParseRegText(text, statements, error)) return false;
  for (const RegStatement& statement : statements) {
    if (!IsStorableName(statement.keyPath) || !IsStorableName(statement.valueName)) {
      error = "a key or value name holds control characters";
      return false;
    }
  }
  for (RegRoot root : {RegRoot::CurrentUser, RegRoot::LocalMachine}) {
    bool touchesRoot =
        std::any_of(statements.begin(), statements.end(), [&](const RegStatement& s) { return s.root == root; });
    if (!touchesRoot) continue;
    bool stored = UpdateStore(root, [&](RegTree& tree, bool& modified) {
      ApplyRegStatements(statements, root, tree);
      modified = true;
      return true;
    });
    if (!stored) {
      error = "the store " + RegistryFilePath(root) + " could not be written";
      return false;
    }
  }
  return true;
}

std::optional<std::string> ExportRegText(RegRoot root, std::string_view path) {
  auto normalized = NormalizeKeyPath(path);
  if (!normalized) return std::nullopt;
  RegTree tree = ReadStore(root);
  if (!normalized->empty() && !tree.Find(*normalized)) return std::nullopt;
  return FormatRegText(root, tree.Subtree(*normalized));
}

}  // namespace platform
