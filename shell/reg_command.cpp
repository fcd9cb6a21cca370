/*
 * Carries out the registry tool's ADD, QUERY, DELETE, IMPORT and EXPORT verbs against the platform
 * value store. RunRegCommand lowercases the verb and looks it up in a table that pairs it with its
 * permitted switches and handler. ParseArguments then fills an Arguments record from the rest of
 * argv. Each handler checks its positional count, turns the key name into a root, a normalized
 * path and a display text, and reads or changes the store through platform::RegistryKey or the
 * reg-file text helpers. Failures print to standard error and return 1.
 */
#include "shell/reg_command.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/reg_text.h"
#include "platform/registry.h"

using platform::RegRoot;
using platform::RegType;
using platform::RegValue;

namespace {

// Exported files get read and write for owner and group, and read only for others.
constexpr mode_t kExportFileMode = 0664;

constexpr char kUsage[] =
    "REG ADD KeyName [/v ValueName | /ve] [/t Type] [/d Data] [/f]\n"
    "REG QUERY KeyName [/v ValueName | /ve]\n"
    "REG DELETE KeyName [/v ValueName | /ve | /va] [/f]\n"
    "REG IMPORT FileName\n"
    "REG EXPORT KeyName FileName [/y]\n"
    "\n"
    "  KeyName    ROOTKEY\\SubKey, ROOTKEY one of HKCU, HKEY_CURRENT_USER, HKLM,\n"
    "             HKEY_LOCAL_MACHINE\n"
    "  Type       REG_SZ (default), REG_EXPAND_SZ, REG_DWORD, REG_BINARY\n"
    "  /f, /y     change without confirmation; without them nothing that exists is\n"
    "             overwritten or deleted, as no one is asked\n";

// Printed on standard error when a key or named value is missing. Verbs that change the store or
// write a file print kSuccess on standard output.
constexpr char kNotFound[] = "ERROR: The system was unable to find the specified registry key or value.\n";
constexpr char kSuccess[] = "The operation completed successfully.\n";

// Returning 1 lets a handler end with return Fail(...) and so give the exit code directly.
int Fail(const std::string& message) {
  fputs(("ERROR: " + message + "\n").c_str(), stderr);
  return 1;
}

int StoreWriteError(RegRoot root) {
  return Fail("The change could not be stored in " + platform::RegistryFilePath(root) + ".");
}

int SyntaxError(std::string_view verb) {
  std::string upper;
  for (char c : verb) upper.push_back(static_cast<char>(toupper(static_cast<unsigned char>(c))));
  return Fail("Invalid syntax.\nType \"REG " + upper + " /?\" for usage.");
}

// Matches a slash or dash followed by `name`, ignoring the argument's case, so `name` must be
// lowercase. "-VE" matches "ve", but "/v" does not because the lengths differ.
bool SameSwitch(std::string_view arg, std::string_view name) {
  if (arg.size() != name.size() + 1 || (arg[0] != '/' && arg[0] != '-')) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (tolower(static_cast<unsigned char>(arg[i + 1])) != name[i]) return false;
  }
  return true;
}

// The switches of one invocation; positional arguments in order.
struct Arguments {
  std::vector<std::string> positional;
  std::optional<std::string> valueName;  // /v Name, or "" for /ve
  std::optional<std::string> type;
  std::optional<std::string> data;
  bool allValues = false;  // /va
  bool force = false;      // /f or /y
  bool help = false;
};

// Accepts only the switches in `allowed` (names without the slash).
bool ParseArguments(int argc, char** argv, const std::vector<std::string_view>& allowed, Arguments& out) {
  auto isAllowed = [&](std::string_view name) {
    for (std::string_view candidate : allowed) {
      if (candidate == name) return true;
    }
    return false;
  };
  // Fails on a repeated switch, because its slot is already filled, and on a switch given as the
  // last argument with no operand.
  auto takeOperand = [&](int& i, std::optional<std::string>& slot) {
    if (slot || i + 1 >= argc) return false;
    slot = argv[++i];
    return true;
  };
  // Starts at 1 because argv[0] is the verb. /? is taken with any verb. A known switch that the
  // verb does not permit falls through to the unknown-switch test.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (SameSwitch(arg, "?")) {
      out.help = true;
    } else if (SameSwitch(arg, "v") && isAllowed("v")) {
      if (!takeOperand(i, out.valueName)) return false;
    } else if (SameSwitch(arg, "ve") && isAllowed("ve")) {
      if (out.valueName) return false;
      out.valueName = "";
    } else if (SameSwitch(arg, "va") && isAllowed("va")) {
      out.allValues = true;
    } else if (SameSwitch(arg, "t") && isAllowed("t")) {
      if (!takeOperand(i, out.type)) return false;
    } else if (SameSwitch(arg, "d") && isAllowed("d")) {
      if (!takeOperand(i, out.data)) return false;
    } else if ((SameSwitch(arg, "f") && isAllowed("f")) || (SameSwitch(arg, "y") && isAllowed("y"))) {
      out.force = true;
    } else if (arg.size() > 1 && arg.size() <= 3 && (arg[0] == '/' || arg[0] == '-') &&
               arg.find('/', 1) == std::string_view::npos) {
      // Only two or three characters with no second slash count as a switch. So "/x" fails here,
      // while "/tmp" or "/a/b" reach the positional list.
      return false;  // an unknown switch, not a file path
    } else {
      out.positional.emplace_back(arg);
    }
  }
  return !(out.allValues && out.valueName);
}

struct KeyName {
  RegRoot root;
  std::string path;
  std::string display;  // as the registry tool shows it: full root name and path
};

// Splits at the first backslash: the part before must be a root name, and the rest is normalized
// into the path. Either failing rejects the name. With no backslash, the whole text is the root
// name and an empty path is normalized.
std::optional<KeyName> ParseKeyName(std::string_view text) {
  size_t slash = text.find('\\');
  auto root = platform::ParseRegRootName(text.substr(0, slash), true);
  if (!root) return std::nullopt;
  auto path = platform::NormalizeKeyPath(slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1));
  if (!path) return std::nullopt;
  std::string display(platform::RegRootName(*root));
  if (!path->empty()) display += "\\" + *path;
  return KeyName{*root, *path, display};
}

// Uses the Windows registry type numbers; any other number shows as REG_UNKNOWN.
std::string_view TypeName(RegType type) {
  switch (static_cast<uint32_t>(type)) {
    case 0: return "REG_NONE";
    case 1: return "REG_SZ";
    case 2: return "REG_EXPAND_SZ";
    case 3: return "REG_BINARY";
    case 4: return "REG_DWORD";
    case 7: return "REG_MULTI_SZ";
    case 11: return "REG_QWORD";
    default: return "REG_UNKNOWN";
  }
}

// Strings print as their raw bytes. Everything else prints as uppercase hex pairs, including a
// DWORD whose data is not exactly four bytes: {0x0A, 0xFF} gives 0AFF.
std::string DisplayData(const RegValue& value) {
  if (value.type == RegType::String || value.type == RegType::ExpandString) {
    return std::string(value.data.begin(), value.data.end());
  }
  // Read as little-endian and shown unpadded: 2A 00 00 00 gives 0x2a. The top byte is widened to
  // uint32_t first, so the shift by 24 never reaches an int's sign bit.
  if (value.type == RegType::Dword && value.data.size() == 4) {
    uint32_t number =
        value.data[0] | value.data[1] << 8 | value.data[2] << 16 | static_cast<uint32_t>(value.data[3]) << 24;
    char text[16];
    snprintf(text, sizeof text, "0x%x", number);
    return text;
  }
  std::string hex;
  char digits[4];
  for (uint8_t byte : value.data) {
    snprintf(digits, sizeof digits, "%02X", byte);
    hex += digits;
  }
  return hex;
}

// The empty name is the default value. TypeName is printed with %.*s and its length, since a
// string_view need not end in a NUL.
void PrintValue(const std::string& name, const RegValue& value) {
  printf("    %s    %.*s    %s\n", name.empty() ? "(Default)" : name.c_str(),
         static_cast<int>(TypeName(value.type).size()), TypeName(value.type).data(), DisplayData(value).c_str());
}

// The type name is matched case-insensitively and defaults to REG_SZ; the data defaults to empty.
// Returns nullopt for any other type or for data the type cannot hold.
std::optional<RegValue> ValueFromArguments(const Arguments& args) {
  std::string typeName = args.type.value_or("REG_SZ");
  for (char& c : typeName) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  std::string data = args.data.value_or("");
  if (typeName == "REG_SZ" || typeName == "REG_EXPAND_SZ") {
    RegType type = typeName == "REG_SZ" ? RegType::String : RegType::ExpandString;
    return RegValue{type, std::vector<uint8_t>(data.begin(), data.end())};
  }
  if (typeName == "REG_DWORD") {
    if (data.empty()) data = "0";
    // Decimal, or hexadecimal after "0x", as the registry tool reads numbers.
    bool hex = data.size() > 2 && data[0] == '0' && (data[1] == 'x' || data[1] == 'X');
    // A bare "0x" is not treated as hex, because its size is not above 2, and then fails as a
    // decimal number.
    std::string digits = hex ? data.substr(2) : data;
    char* end = nullptr;
    errno = 0;
    unsigned long long number = strtoull(digits.c_str(), &end, hex ? 16 : 10);
    // strtoull would accept leading spaces or a sign, so the first character must be a digit: "-1"
    // and " 5" are refused. Trailing text is refused too, as is anything above 0xFFFFFFFF, such as
    // 4294967296.
    if (digits.empty() || !isxdigit(static_cast<unsigned char>(digits[0])) || *end != '\0' || errno != 0 ||
        number > 0xFFFFFFFFull) {
      return std::nullopt;
    }
    auto n = static_cast<uint32_t>(number);
    return RegValue{RegType::Dword,
                    {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                     static_cast<uint8_t>(n >> 24)}};
  }
  if (typeName == "REG_BINARY") {
    // The data must be whole hex pairs: "0aFF" gives {0x0A, 0xFF}, "abc" fails, and empty data
    // gives an empty binary value.
    if (data.size() % 2 != 0) return std::nullopt;
    RegValue value{RegType::Binary, {}};
    for (size_t i = 0; i < data.size(); i += 2) {
      std::string pair = data.substr(i, 2);
      if (!isxdigit(static_cast<unsigned char>(pair[0])) || !isxdigit(static_cast<unsigned char>(pair[1])))
        return std::nullopt;
      value.data.push_back(static_cast<uint8_t>(strtoul(pair.c_str(), nullptr, 16)));
    }
    return value;
  }
  return std::nullopt;
}

int Add(const Arguments& args) {
  if (args.positional.size() != 1) return SyntaxError("add");
  auto key = ParseKeyName(args.positional[0]);
  if (!key) return Fail("Invalid key name.\nType \"REG ADD /?\" for usage.");
  // Any of /v, /ve, /t or /d means a value is written; with none of them, only the key is created.
  bool setsValue = args.valueName || args.type || args.data;
  std::optional<RegValue> value;
  if (setsValue) {
    // The data is checked before the key is created, so bad data leaves the store untouched.
    value = ValueFromArguments(args);
    if (!value) return Fail("Invalid syntax. Specify valid data for the type " + args.type.value_or("REG_SZ") + ".");
  }
  auto opened = platform::RegistryKey::Create(key->root, key->path);
  if (!opened) return StoreWriteError(key->root);
  if (setsValue) {
    // Without /t, /d and a name the registry tool sets the default value too.
    std::string name = args.valueName.value_or("");
    if (!args.force && opened->ReadValue(name)) {
      return Fail("Value " + (name.empty() ? std::string("(Default)") : name) +
                  " exists. Add /f to overwrite it without a prompt.");
    }
    if (!opened->WriteValue(name, *value)) return StoreWriteError(key->root);
  }
  fputs(kSuccess, stdout);
  return 0;
}

int Query(const Arguments& args) {
  if (args.positional.size() != 1) return SyntaxError("query");
  auto key = ParseKeyName(args.positional[0]);
  if (!key) return Fail("Invalid key name.\nType \"REG QUERY /?\" for usage.");
  auto opened = platform::RegistryKey::Open(key->root, key->path);
  if (!opened) {
    fputs(kNotFound, stderr);
    return 1;
  }
  if (args.valueName) {
    auto value = opened->ReadValue(*args.valueName);
    // A missing named value is reported as not found. A missing default value (/ve) still lists
    // the key, with a "(value not set)" line.
    if (!value && !args.valueName->empty()) {
      fputs(kNotFound, stderr);
      return 1;
    }
    printf("\n%s\n", key->display.c_str());
    if (value) {
      PrintValue(*args.valueName, *value);
    } else {
      printf("    (Default)    REG_SZ    (value not set)\n");
    }
    printf("\n");
    return 0;
  }
  // With no /v or /ve, all values are listed first, followed by a blank line only if there were
  // any. Then each subkey is listed as its full display path.
  printf("\n%s\n", key->display.c_str());
  auto values = opened->ReadAllValues();
  for (const auto& [name, value] : values) PrintValue(name, value);
  if (!values.empty()) printf("\n");
  for (const std::string& subkey : opened->SubkeyNames()) printf("%s\\%s\n", key->display.c_str(), subkey.c_str());
  return 0;
}

int Delete(const Arguments& args) {
  if (args.positional.size() != 1) return SyntaxError("delete");
  auto key = ParseKeyName(args.positional[0]);
  if (!key) return Fail("Invalid key name.\nType \"REG DELETE /?\" for usage.");
  auto opened = platform::RegistryKey::Open(key->root, key->path);
  // The key, and any named value, must exist before /f is checked. So a missing target reports
  // not-found rather than the confirmation error. /ve skips the value check.
  if (!opened || (args.valueName && !args.valueName->empty() && !opened->ReadValue(*args.valueName))) {
    fputs(kNotFound, stderr);
    return 1;
  }
  if (!args.force) return Fail("Deletion needs confirmation. Add /f to delete without a prompt.");
  // /v or /ve deletes one value, /va deletes every value, and otherwise the key is deleted with
  // its subtree. A root key, which has an empty path, is never deleted, and that case fails with
  // the store error.
  bool deleted = args.valueName   ? opened->DeleteValue(*args.valueName)
                 : args.allValues ? opened->DeleteAllValues()
                                  : !key->path.empty() && platform::RegistryKey::DeleteTree(key->root, key->path);
  if (!deleted) return StoreWriteError(key->root);
  fputs(kSuccess, stdout);
  return 0;
}

int Import(const Arguments& args) {
  if (args.positional.size() != 1) return SyntaxError("import");
  const std::string& file = args.positional[0];
  auto bytes = platform::ReadWholeFile(file);
  if (!bytes) return Fail("Error opening the file. " + file + ": " + platform::ErrnoText());
  auto text = platform::DecodeRegFileBytes(*bytes);
  // This text is the reported error when decoding yields nothing; otherwise ImportRegText is
  // handed the variable.
  std::string error = "the file is not valid UTF-16";
  if (!text || !platform::ImportRegText(*text, error))
    return Fail("Error accessing the registry. " + file + ": " + error);
  fputs(kSuccess, stdout);
  return 0;
}

int Export(const Arguments& args) {
  if (args.positional.size() != 2) return SyntaxError("export");
  auto key = ParseKeyName(args.positional[0]);
  if (!key) return Fail("Invalid key name.\nType \"REG EXPORT /?\" for usage.");
  const std::string& file = args.positional[1];
  // The key is exported first, so a missing key reports not-found before the output file is
  // checked.
  auto text = platform::ExportRegText(key->root, key->path);
  if (!text) {
    fputs(kNotFound, stderr);
    return 1;
  }
  // Without /y, a file that can be read counts as existing and is kept.
  if (!args.force && platform::ReadWholeFile(file))
    return Fail("File " + file + " exists. Add /y to overwrite it without a prompt.");
  if (!platform::ReplaceFileAtomically(file, *text, kExportFileMode))
    return Fail("Cannot write " + file + ": " + platform::ErrnoText());
  fputs(kSuccess, stdout);
  return 0;
}

}  // namespace

int RunRegCommand(int argc, char** argv) {
  if (argc < 1) return Fail("Invalid syntax.\nType \"REG /?\" for usage.");
  // Only a /? in place of the verb prints usage here; after a verb, /? is handled per verb.
  if (SameSwitch(argv[0], "?")) {
    fputs(kUsage, stdout);
    return 0;
  }
  std::string verb = argv[0];
  for (char& c : verb) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  struct Verb {
    const char* name;
    std::vector<std::string_view> switches;
    int (*run)(const Arguments&);
  };
  // Every switch name here has at most two characters, so a switch a verb does not permit is
  // rejected by ParseArguments' unknown-switch rule.
  static const Verb kVerbs[] = {
      {"add", {"v", "ve", "t", "d", "f"}, Add},
      {"query", {"v", "ve"}, Query},
      {"delete", {"v", "ve", "va", "f"}, Delete},
      {"import", {}, Import},
      {"export", {"y"}, Export},
  };
  for (const Verb& candidate : kVerbs) {
    if (verb != candidate.name) continue;
    Arguments args;
    if (!ParseArguments(argc, argv, candidate.switches, args)) return SyntaxError(verb);
    // Help is honoured only once the other arguments have parsed, so "REG ADD /? /x" is a syntax
    // error.
    if (args.help) {
      fputs(kUsage, stdout);
      return 0;
    }
    return candidate.run(args);
  }
  return Fail("Invalid syntax.\nType \"REG /?\" for usage.");
}
