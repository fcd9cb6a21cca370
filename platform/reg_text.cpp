/*
 * Reads and writes registry-editor text and keeps an in-memory tree of registry keys. ParseRegText
 * turns text into create-key, delete-key, set-value and delete-value statements;
 * ApplyRegStatements replays those for one root onto a RegTree; FormatRegText writes keys back
 * out. In memory, string values are UTF-8 without a terminator, whether the file gave them quoted
 * or as UTF-16LE hex. Names and paths compare with ASCII case folding. The tree's ordering puts
 * each key's subtree directly after it, and EraseSubtree and Subtree depend on that.
 */
#include "platform/reg_text.h"

#include <iconv.h>

#include <algorithm>
#include <cstdio>

namespace platform {

std::optional<std::string> ConvertText(const char* to, const char* from, std::string_view input) {
  iconv_t converter = iconv_open(to, from);
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // The buffer is sized once at twice the input plus 16 and never grows. Between UTF-8 and
  // UTF-16LE no character more than doubles ('A' is 1 byte, then 2), so those conversions fit. A
  // conversion that runs out of room makes iconv fail and yields nullopt.
  std::string output(input.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(input.data());
  size_t inLeft = input.size();
  char* out = output.data();
  size_t outLeft = output.size();
  // Success needs both a non-failing call and all input consumed, so invalid or truncated
  // sequences give nullopt.
  bool ok = iconv(converter, &in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1) && inLeft == 0;
  iconv_close(converter);
  if (!ok) return std::nullopt;
  // outLeft counts the bytes iconv never wrote, so they are cut off.
  output.resize(output.size() - outLeft);
  return output;
}

namespace {

// Only ASCII letters fold; other bytes, including every byte of a multi-byte UTF-8 character, must
// match exactly.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsFolded(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return FoldAscii(x) == FoldAscii(y); });
}

bool StartsWithFolded(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsFolded(text.substr(0, prefix.size()), prefix);
}

std::optional<std::string> Utf8ToUtf16Le(std::string_view utf8) { return ConvertText("UTF-16LE", "UTF-8", utf8); }

std::optional<std::string> Utf16LeToUtf8(std::string_view utf16) {
  // An odd byte count cannot be whole UTF-16 code units.
  if (utf16.size() % 2 != 0) return std::nullopt;
  return ConvertText("UTF-8", "UTF-16LE", utf16);
}

// ---- parsing ----

class LineParser {
 public:
  explicit LineParser(std::string_view text) : rest_(text) {}

  // Splits on '\n' and returns a last line even when it has no newline. Trailing '\r', spaces and
  // tabs are trimmed, so CRLF files parse. number_ counts every line taken, including continuation
  // lines read by ParseHexBytes, and error messages report it.
  bool Next(std::string_view& line) {
    if (rest_.empty()) return false;
    size_t end = rest_.find('\n');
    line = rest_.substr(0, end);
    // Text ending in '\n' leaves rest_ empty, so no extra empty line is produced.
    rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
    ++number_;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    return true;
  }
  int number() const { return number_; }

 private:
  std::string_view rest_;
  int number_ = 0;
};

std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// A quoted text with \\ and \" escapes; other backslashes stay as they are, as people
// write paths by hand. `text` is left after the closing quote.
bool ParseQuoted(std::string_view& text, std::string& out) {
  if (text.empty() || text.front() != '"') return false;
  out.clear();
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) c = text[++i];
    out.push_back(c);
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = FoldAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// maxDigits bounds the value, so it cannot overflow uint32_t: 2 digits for a byte, 8 for a dword
// or type. Empty input fails.
bool ParseHexNumber(std::string_view digits, uint32_t& out, size_t maxDigits) {
  if (digits.empty() || digits.size() > maxDigits) return false;
  out = 0;
  for (char c : digits) {
    int digit = HexDigit(c);
    if (digit < 0) return false;
    out = out * 16 + static_cast<uint32_t>(digit);
  }
  return true;
}

// Comma-separated bytes, continued on the next line after a trailing backslash.
bool ParseHexBytes(std::string_view first, LineParser& lines, std::vector<uint8_t>& out) {
  std::string_view part = first;
  for (;;) {
    bool continued = !part.empty() && part.back() == '\\';
    if (continued) part.remove_suffix(1);
    size_t start = 0;
    // Using <= lets the item after the last comma be read as well. "01,02," is accepted and
    // "01,,02" fails. A trailing backslash joins the next line, so "01,02,\" followed by "  03"
    // yields three bytes.
    while (start <= part.size()) {
      size_t comma = part.find(',', start);
      std::string_view item =
          part.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      item = TrimLeft(item);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) {
        // Only the place after a final comma may be empty.
        if (comma != std::string_view::npos) return false;
      } else {
        uint32_t byte = 0;
        if (!ParseHexNumber(item, byte, 2)) return false;
        out.push_back(static_cast<uint8_t>(byte));
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (!continued) return true;
    // A continuation backslash on the final line of the text fails the parse.
    if (!lines.Next(part)) return false;
    part = TrimLeft(part);
  }
}

bool IsTextType(RegType type) { return type == RegType::String || type == RegType::ExpandString; }

// Text read from UTF-16 registry data ends at its terminator.
std::optional<std::string> TextFromUtf16Data(const std::vector<uint8_t>& data) {
  std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  auto text = Utf16LeToUtf8(bytes);
  if (!text) return std::nullopt;
  // The first zero code unit ends the text, so the terminator and anything after it are dropped:
  // bytes 41 00 00 00 become "A".
  if (size_t end = text->find('\0'); end != std::string::npos) text->resize(end);
  return text;
}

bool ParseValueData(std::string_view data, LineParser& lines, RegValue& value, std::string& fault) {
  if (!data.empty() && data.front() == '"') {
    std::string text;
    // Only spaces and tabs may follow the closing quote.
    if (!ParseQuoted(data, text) || !TrimLeft(data).empty()) {
      fault = "unterminated or malformed string";
      return false;
    }
    if (!IsValidUtf8(text)) {
      fault = "text is not valid UTF-8";
      return false;
    }
    // String data ends at its first zero: what follows would be lost when written back.
    if (text.find('\0') != std::string::npos) {
      fault = "string with a zero byte";
      return false;
    }
    value.type = RegType::String;
    value.data.assign(text.begin(), text.end());
    return true;
  }
  if (StartsWithFolded(data, "dword:")) {
    uint32_t number = 0;
    // Up to 8 hex digits, stored little-endian: dword:0000002a becomes bytes 2a 00 00 00.
    if (!ParseHexNumber(data.substr(6), number, 8)) {
      fault = "malformed dword";
      return false;
    }
    value.type = RegType::Dword;
    value.data = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number >> 16),
                  static_cast<uint8_t>(number >> 24)};
    return true;
  }
  uint32_t type = static_cast<uint32_t>(RegType::Binary);
  std::string_view bytes;
  if (StartsWithFolded(data, "hex:")) {
    bytes = data.substr(4);
  } else if (StartsWithFolded(data, "hex(")) {
    size_t close = data.find("):");
    // The digits between "hex(" and "):" are a hex type number, so hex(7): gives type 7.
    if (close == std::string_view::npos || !ParseHexNumber(data.substr(4, close - 4), type, 8)) {
      fault = "malformed hex type";
      return false;
    }
    bytes = data.substr(close + 2);
  } else {
    fault = "unknown value data";
    return false;
  }
  value.type = static_cast<RegType>(type);
  value.data.clear();
  if (!ParseHexBytes(bytes, lines, value.data)) {
    fault = "malformed hex bytes";
    return false;
  }
  // Text types written as hex hold UTF-16LE in the file; they are converted here so that in memory
  // every text value is UTF-8.
  if (IsTextType(value.type)) {
    auto text = TextFromUtf16Data(value.data);
    if (!text) {
      fault = "string data is not valid UTF-16";
      return false;
    }
    value.data.assign(text->begin(), text->end());
  }
  return true;
}

// ---- formatting ----

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    // This mirrors ParseQuoted: every backslash and quote is escaped, so the text reads back
    // unchanged.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// Hex bytes wrapped as registry tools wrap them: lines under 80 columns, continued with
// a backslash and indented by two spaces.
void AppendHexBytes(std::string& out, size_t column, std::string_view bytes) {
  char digits[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    snprintf(digits, sizeof digits, "%02x", static_cast<uint8_t>(bytes[i]));
    out += digits;
    column += 2;
    if (i + 1 < bytes.size()) {
      out.push_back(',');
      ++column;
      // column counts the characters already on the line, name prefix included. With the prefix
      // "x"=hex: (8 columns), each byte adds 3, so the 23rd byte reaches column 77 and the line
      // breaks after its comma. The continuation line starts at column 2.
      if (column > 75) {
        out += "\\\n  ";
        column = 2;
      }
    }
  }
}

bool HasControlCharacters(std::string_view text) {
  // Bytes below 0x20, such as a newline, cannot sit inside a quoted line. Strings holding them
  // fall through to the hex(N) form.
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

void AppendValue(std::string& out, const std::string& name, const RegValue& value) {
  size_t lineStart = out.size();
  if (name.empty()) {
    out.push_back('@');
  } else {
    AppendQuoted(out, name);
  }
  out.push_back('=');
  std::string_view data(reinterpret_cast<const char*>(value.data.data()), value.data.size());
  // A dword whose data is not exactly 4 bytes is written in the generic hex(N) form.
  if (value.type == RegType::Dword && value.data.size() == 4) {
    char digits[16];
    uint32_t number =
        value.data[0] | value.data[1] << 8 | value.data[2] << 16 | static_cast<uint32_t>(value.data[3]) << 24;
    snprintf(digits, sizeof digits, "dword:%08x", number);
    out += digits;
  } else if (value.type == RegType::String && !HasControlCharacters(data)) {
    AppendQuoted(out, data);
  } else if (value.type == RegType::Binary) {
    out += "hex:";
    AppendHexBytes(out, out.size() - lineStart, data);
  } else {
    char prefix[24];
    snprintf(prefix, sizeof prefix, "hex(%x):", static_cast<uint32_t>(value.type));
    out += prefix;
    if (IsTextType(value.type)) {
      // Stored as the registry holds it: UTF-16LE with its terminator.
      std::string utf16 = Utf8ToUtf16Le(data).value_or(std::string());
      utf16.append(2, '\0');
      AppendHexBytes(out, out.size() - lineStart, utf16);
    } else {
      AppendHexBytes(out, out.size() - lineStart, data);
    }
  }
  out.push_back('\n');
}

}  // namespace

std::string_view RegRootName(RegRoot root) {
  return root == RegRoot::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

std::optional<RegRoot> ParseRegRootName(std::string_view name, bool allowShortNames) {
  if (EqualsFolded(name, "HKEY_CURRENT_USER") || (allowShortNames && EqualsFolded(name, "HKCU"))) {
    return RegRoot::CurrentUser;
  }
  if (EqualsFolded(name, "HKEY_LOCAL_MACHINE") || (allowShortNames && EqualsFolded(name, "HKLM"))) {
    return RegRoot::LocalMachine;
  }
  return std::nullopt;
}

std::optional<std::string> NormalizeKeyPath(std::string_view path) {
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  if (path.find("\\\\") != std::string_view::npos) return std::nullopt;
  return std::string(path);
}

size_t Utf16Length(std::string_view utf8) {
  auto utf16 = Utf8ToUtf16Le(utf8);
  // Invalid UTF-8 gives 0, the same result as an empty string.
  return utf16 ? utf16->size() / 2 : 0;
}

bool IsValidUtf8(std::string_view text) { return Utf8ToUtf16Le(text).has_value(); }

// A linear, case-folded search that returns the first match. SetValue replaces a matching entry in
// place and keeps its stored spelling and position; otherwise it appends.
const RegValue* RegKeyEntry::FindValue(std::string_view name) const {
  for (const auto& [valueName, value] : values) {
    if (EqualsFolded(valueName, name)) return &value;
  }
  return nullptr;
}

void RegKeyEntry::SetValue(std::string_view name, RegValue value) {
  for (auto& [valueName, existing] : values) {
    if (EqualsFolded(valueName, name)) {
      existing = std::move(value);
      return;
    }
  }
  values.emplace_back(std::string(name), std::move(value));
}

bool RegKeyEntry::EraseValue(std::string_view name) {
  auto found =
      std::find_if(values.begin(), values.end(), [&](const auto& entry) { return EqualsFolded(entry.first, name); });
  if (found == values.end()) return false;
  values.erase(found);
  return true;
}

// Case-folded order in which the separator sorts first, so a key's subtree directly
// follows it.
bool RegTree::PathOrder::operator()(std::string_view a, std::string_view b) const {
  // The backslash ranks below every other byte, so App\X sorts before App2 and App-x, and all of
  // App's subkeys come right after App. Folding also makes map lookups ignore ASCII case.
  auto rank = [](char c) { return c == '\\' ? 0 : static_cast<unsigned char>(FoldAscii(c)) + 1; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return rank(x) < rank(y); });
}

const RegKeyEntry* RegTree::Find(std::string_view path) const {
  auto found = keys_.find(path);
  return found == keys_.end() ? nullptr : &found->second;
}

RegKeyEntry* RegTree::Find(std::string_view path) {
  auto found = keys_.find(path);
  return found == keys_.end() ? nullptr : &found->second;
}

RegKeyEntry& RegTree::Ensure(std::string_view path) {
  // Missing ancestors are created first: Ensure("A\B\C") adds A, then A\B, then A\B\C. Each entry
  // keeps the spelling of the path that first created it.
  for (size_t slash = path.find('\\'); slash != std::string_view::npos; slash = path.find('\\', slash + 1)) {
    std::string_view parent = path.substr(0, slash);
    if (!Find(parent)) keys_.emplace(std::string(parent), RegKeyEntry{std::string(parent), {}});
  }
  if (RegKeyEntry* existing = Find(path)) return *existing;
  return keys_.emplace(std::string(path), RegKeyEntry{std::string(path), {}}).first->second;
}

namespace {

bool IsInSubtree(std::string_view key, std::string_view top) {
  // An empty top means the root, which contains every key.
  if (top.empty()) return true;
  // The boundary check makes App contain App\X but not Apple.
  return StartsWithFolded(key, top) && (key.size() == top.size() || key[top.size()] == '\\');
}

}  // namespace

bool RegTree::EraseSubtree(std::string_view path) {
  // An empty path clears the whole tree, and a missing key returns false. The erase range walks
  // forward while keys stay in the subtree, which relies on PathOrder keeping each subtree
  // contiguous.
  auto first = path.empty() ? keys_.begin() : keys_.find(path);
  if (first == keys_.end()) return false;
  auto last = first;
  while (last != keys_.end() && IsInSubtree(last->first, path)) ++last;
  keys_.erase(first, last);
  return true;
}

std::vector<const RegKeyEntry*> RegTree::Subtree(std::string_view path) const {
  std::vector<const RegKeyEntry*> entries;
  // Starting at lower_bound, the result lists the key itself when it exists, followed by its
  // descendants in map order.
  for (auto it = keys_.lower_bound(path); it != keys_.end() && IsInSubtree(it->first, path); ++it) {
    entries.push_back(&it->second);
  }
  return entries;
}

std::vector<std::string> RegTree::SubkeyNames(std::string_view path) const {
  std::vector<std::string> names;
  // Skips the path and its separator; an empty path skips nothing. For path A with keys A, A\B and
  // A\B\C, only "B" is kept, since it has no further backslash.
  size_t skip = path.empty() ? 0 : path.size() + 1;
  for (const RegKeyEntry* entry : Subtree(path)) {
    std::string_view below = std::string_view(entry->path).substr(std::min(skip, entry->path.size()));
    if (!below.empty() && below.find('\\') == std::string_view::npos) names.emplace_back(below);
  }
  return names;
}

std::optional<std::string> DecodeRegFileBytes(std::string_view bytes) {
  // A leading FF FE marks a UTF-16LE file. Other bytes pass through as they are; ParseRegText then
  // drops a UTF-8 byte-order mark.
  if (bytes.size() >= 2 && bytes[0] == '\xff' && bytes[1] == '\xfe') return Utf16LeToUtf8(bytes.substr(2));
  return std::string(bytes);
}

bool ParseRegText(std::string_view text, std::vector<RegStatement>& statements, std::string& error) {
  if (text.substr(0, 3) == "\xef\xbb\xbf") text.remove_prefix(3);
  LineParser lines(text);
  std::string_view line;
  auto fail = [&](const std::string& fault) {
    error = "line " + std::to_string(lines.number()) + ": " + fault;
    return false;
  };
  bool headerSeen = false;
  // Values after a deleted key, as in registry tools, are skipped.
  constexpr size_t kNoKey = SIZE_MAX;
  // Value statements copy their root and key path from the statement at this index.
  size_t currentKey = kNoKey;  // index of the statement of the key being filled
  while (lines.Next(line)) {
    std::string_view content = TrimLeft(line);
    if (content.empty() || content.front() == ';') continue;
    if (!headerSeen) {
      // The first line that is neither blank nor a comment must equal the header exactly; the line
      // parser has already trimmed trailing blanks.
      if (content != kRegTextHeader)
        return fail("not a registry-editor file (expected \"" + std::string(kRegTextHeader) + "\")");
      headerSeen = true;
      continue;
    }
    if (content.front() == '[') {
      if (content.back() != ']') return fail("key line without closing bracket");
      std::string_view inner = content.substr(1, content.size() - 2);
      RegStatement key;
      key.kind = RegStatement::Kind::CreateKey;
      // A bracket starting with '-' deletes the key. currentKey becomes kNoKey, so the values that
      // follow are skipped.
      if (!inner.empty() && inner.front() == '-') {
        key.kind = RegStatement::Kind::DeleteKey;
        inner.remove_prefix(1);
      }
      size_t slash = inner.find('\\');
      // Only the long root names are accepted here. A bare root line such as [HKEY_CURRENT_USER]
      // gives an empty key path.
      auto root = ParseRegRootName(inner.substr(0, slash), false);
      if (!root) return fail("unknown root key \"" + std::string(inner.substr(0, slash)) + "\"");
      auto path = NormalizeKeyPath(slash == std::string_view::npos ? std::string_view() : inner.substr(slash + 1));
      if (!path) return fail("key path with an empty name");
      key.root = *root;
      key.keyPath = *path;
      currentKey = key.kind == RegStatement::Kind::CreateKey ? statements.size() : kNoKey;
      statements.push_back(std::move(key));
      continue;
    }
    RegStatement value;
    if (content.front() == '@') {
      content.remove_prefix(1);
    } else if (!ParseQuoted(content, value.valueName)) {
      return fail("expected a key in brackets or a value");
    }
    content = TrimLeft(content);
    if (content.empty() || content.front() != '=') return fail("expected '=' after the value name");
    content = TrimLeft(content.substr(1));
    if (content == "-") {
      value.kind = RegStatement::Kind::DeleteValue;
    } else {
      value.kind = RegStatement::Kind::SetValue;
      std::string fault;
      if (!ParseValueData(content, lines, value.value, fault)) return fail(fault);
    }
    if (currentKey == kNoKey) {
      // A value before any key line is an error, but values after a delete-key line are dropped
      // silently.
      if (statements.empty()) return fail("value before the first key");
      continue;
    }
    value.root = statements[currentKey].root;
    value.keyPath = statements[currentKey].keyPath;
    statements.push_back(std::move(value));
  }
  return true;
}

void ApplyRegStatements(const std::vector<RegStatement>& statements, RegRoot root, RegTree& tree) {
  for (const RegStatement& statement : statements) {
    // Statements for the other root are ignored. The rest apply in order, so a later statement
    // overrides an earlier one.
    if (statement.root != root) continue;
    switch (statement.kind) {
      case RegStatement::Kind::CreateKey: tree.Ensure(statement.keyPath); break;
      case RegStatement::Kind::DeleteKey: tree.EraseSubtree(statement.keyPath); break;
      case RegStatement::Kind::SetValue:
        // Setting a value creates its key and any missing parents; deleting a value under a
        // missing key does nothing.
        tree.Ensure(statement.keyPath).SetValue(statement.valueName, statement.value);
        break;
      case RegStatement::Kind::DeleteValue:
        if (RegKeyEntry* key = tree.Find(statement.keyPath)) key->EraseValue(statement.valueName);
        break;
    }
  }
}

// Keys are written in the order given, each as a bracket line followed by its values and a blank
// line.
std::string FormatRegText(RegRoot root, const std::vector<const RegKeyEntry*>& keys) {
  std::string out(kRegTextHeader);
  out += "\n\n";
  for (const RegKeyEntry* key : keys) {
    out += '[';
    out += RegRootName(root);
    if (!key->path.empty()) {
      out += '\\';
      out += key->path;
    }
    out += "]\n";
    // The default value first, as registry tools list it.
    if (const RegValue* defaultValue = key->FindValue("")) AppendValue(out, "", *defaultValue);
    for (const auto& [name, value] : key->values) {
      if (!name.empty()) AppendValue(out, name, value);
    }
    out += '\n';
  }
  return out;
}

}  // namespace platform
